// Chromium's worker has no document, so no clipboard: this hidden page of ours copies for it. It
// answers only the worker (a message from no tab), and copies only what it is handed.
chrome.runtime.onMessage.addListener((message, sender, reply) => {
  if (message?.target !== "offscreen" || sender.id !== chrome.runtime.id || sender.tab) return false;
  const box = document.getElementById("text");
  box.value = String(message.text ?? "");
  box.select();
  // A page that is never shown cannot take focus, which the Clipboard API needs; execCommand does not.
  const ok = document.execCommand("copy");
  box.value = "";
  reply({ ok });
  return false;
});
