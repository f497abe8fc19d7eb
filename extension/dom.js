// Building small pieces of the extension's own pages: an element with attributes, listeners
// (`onclick` and the like) and children, text always as text.
export function el(tag, attrs = {}, ...children) {
  const node = document.createElement(tag);
  for (const [key, value] of Object.entries(attrs)) {
    if (key.startsWith("on")) node.addEventListener(key.slice(2), value);
    else node.setAttribute(key, value);
  }
  for (const child of children) if (child != null) node.append(typeof child === "string" ? document.createTextNode(child) : child);
  return node;
}
