// Where the account page sends the browser back to after signing in: the query and fragment go to
// the background worker as "auth-callback", then the address is wiped from the history entry so
// the sealed keys do not stay in it.
const search = location.search;
const hash = location.hash;
history.replaceState(null, "", location.pathname);

const say = (title, text = "") => {
  document.getElementById("title").textContent = title;
  document.getElementById("text").textContent = text;
};

chrome.runtime.sendMessage({ type: "auth-callback", search, hash }, (reply) => {
  if (chrome.runtime.lastError || !reply) return say("Zentra Pass isn't responding.", "Open it from the toolbar and try again.");
  if (reply.error) return say("Signing in didn't work", reply.message ?? "");
  if (reply.retry) {
    location.href = reply.retry;
    return;
  }
  document.body.dataset.done = "true";
  say("You're signed in", "Zentra Pass is unlocked. You can close this tab.");
});
