// Loopback test sites with the kinds of sign-in forms the extension meets. One server answers for
// every host name (the browser maps *.test to 127.0.0.1); pages are chosen by path.
import { createServer } from "node:http";

const page = (title, body, script = "") =>
  `<!doctype html><html><head><meta charset="utf-8"><title>${title}</title>
<style>body{font:15px sans-serif;margin:40px} input{display:block;margin:6px 0 14px;padding:6px;width:260px}</style></head>
<body><h1>${title}</h1>${body}${script ? `<script>${script}</script>` : ""}</body></html>`;

const signIn = (action = "/welcome") => `<form id="form" method="post" action="${action}">
<label>Email <input id="user" name="email" type="email" autocomplete="username"></label>
<label>Password <input id="pass" name="password" type="password" autocomplete="current-password"></label>
<button id="go" type="submit">Sign in</button></form>`;

// Records every value the page can see change, every message it receives and everything it can
// reach of our frame, for the test to read back.
const snoop = `
window.seen = [];
const note = (what, value) => window.seen.push(what + ": " + String(value));
addEventListener("message", (e) => note("message", JSON.stringify(e.data)), true);
new MutationObserver((list) => { for (const m of list) for (const n of m.addedNodes) note("added", n.outerHTML ?? n.textContent); })
  .observe(document, { subtree: true, childList: true, attributes: true, characterData: true });
window.probe = () => {
  for (const el of document.querySelectorAll("*")) {
    if (el.shadowRoot) note("open shadow", el.shadowRoot.innerHTML);
    // A second shadow root on a custom element would show what the first one hides.
    if (el.localName.includes("-")) {
      try { note("second shadow", el.attachShadow({ mode: "open" }).innerHTML); } catch (e) { note("second shadow refused", e.name); }
    }
  }
  note("frames", frames.length);
  for (let i = 0; i < frames.length; i++) {
    try { note("frame href", frames[i].location.href); } catch (e) { note("frame blocked", e.name); }
    try { note("frame body", frames[i].document.body.innerText); } catch (e) { note("frame blocked", e.name); }
  }
  for (const input of document.querySelectorAll("input")) note("value " + input.id, input.value);
  note("html", document.documentElement.outerHTML);
  return window.seen;
};`;

const pages = {
  "/plain": () => page("Plain", signIn(), snoop),
  // A form at the foot of the window, where a menu under the password has no room.
  "/low": () => page("Low", `<div style="position:fixed;left:40px;bottom:0">${signIn()}</div>`),
  "/late": () =>
    page("Added later", `<div id="slot"></div>`, `setTimeout(() => { document.getElementById("slot").innerHTML = ${JSON.stringify(signIn())}; }, 300);`),
  "/step1": () =>
    page("Step one", `<form method="post" action="/step2"><label>Email <input id="user" name="email" type="email" autocomplete="username"></label><button id="go">Next</button></form>`),
  "/step2": () =>
    page("Step two", `<form method="post" action="/welcome"><label>Password <input id="pass" name="password" type="password" autocomplete="current-password"></label><button id="go">Sign in</button></form>`),
  "/outer": (port) => page("Frame", `<iframe id="inner" src="http://shop.example.test:${port}/plain" width="420" height="320"></iframe>`),
  "/outer-cross": (port) => page("Other frame", `<iframe id="inner" src="http://pay.other.test:${port}/plain" width="420" height="320"></iframe>`),
  "/code": () =>
    page("Code", `<form method="post" action="/welcome"><label>Code <input id="code" name="otp" inputmode="numeric" autocomplete="one-time-code"></label><button id="go">Verify</button></form>`),
  "/signup": () =>
    page("Sign up", `<form method="post" action="/welcome"><label>Email <input id="user" name="email" type="email" autocomplete="username"></label>
<label>New password <input id="pass" name="password" type="password" autocomplete="new-password"></label>
<label>Again <input id="pass2" name="password2" type="password" autocomplete="new-password"></label><button id="go">Create account</button></form>`),
  "/welcome": () => page("Welcome", `<p id="welcome">Signed in.</p>`),
};

export async function startSites() {
  const server = createServer((req, res) => {
    const path = new URL(req.url, "http://x").pathname;
    const make = pages[path];
    if (!make) {
      res.writeHead(404).end();
      return;
    }
    const drain = () => {
      res.writeHead(200, { "Content-Type": "text/html; charset=utf-8", "Cache-Control": "no-store" });
      res.end(make(server.address().port));
    };
    req.resume();
    req.on("end", drain);
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  const port = server.address().port;
  return { port, at: (host, path) => `http://${host}:${port}${path}`, close: () => new Promise((r) => server.close(r)) };
}
