// Confirming an e-mail address with the code from our mail. The link carries the code after "#",
// which no server sees; the page asks before using it, so a mail scanner that opens links does not
// confirm anything by itself.
const $ = (id) => document.getElementById(id);

function show(id, text) {
  $(id).textContent = text;
  $(id).hidden = !text;
}

const fromLink = new URLSearchParams(location.hash.slice(1)).get("code");
if (fromLink) {
  $("code").value = fromLink;
  // The code should not stay in the history once it is in the field.
  history.replaceState(null, "", location.pathname);
}

$("form").addEventListener("submit", async (event) => {
  event.preventDefault();
  show("problem", "");
  show("done", "");
  $("submit").disabled = true;
  $("busy").hidden = false;
  try {
    const res = await fetch("/account/api/prove", {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify({ code: $("code").value.trim() }),
    });
    const reply = await res.json().catch(() => ({}));
    if (!res.ok) throw new Error(reply.message || "That didn't work. Try again.");
    const org = reply.organization ? ` You're now a member of ${reply.organization}.` : "";
    show("done", `${reply.email} is confirmed.${org} You can sign in from Zentra Pass.`);
    $("form").hidden = true;
  } catch (e) {
    show("problem", e.message || "That didn't work. Try again.");
    $("submit").disabled = false;
  } finally {
    $("busy").hidden = true;
  }
});
