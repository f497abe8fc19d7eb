// Changing the password or the e-mail address (both change the account vault key). The page keeps
// the old key for the app, sealed under the new one, so the vault moves without the old password.
import { passwordKeys, normalEmail } from "/account/lib/crypto.js";
import { authKey, sealPrevious } from "./handoff.js";

const $ = (id) => document.getElementById(id);

function show(id, text) {
  $(id).textContent = text;
  $(id).hidden = !text;
}

// A password someone else may know must not keep working on devices signed in with it.
$("exposed").addEventListener("change", () => {
  if ($("exposed").checked) $("sign-out").checked = true;
});

$("form").addEventListener("submit", async (event) => {
  event.preventDefault();
  show("problem", "");
  show("done", "");
  const email = normalEmail($("email").value);
  const password = $("password").value;
  const newEmail = normalEmail($("new-email").value) || email;
  const newPassword = $("new-password").value || password;
  if ($("new-password").value !== $("confirm").value) return show("problem", "The two new passwords aren't the same.");
  if ($("new-password").value && newPassword.length < 10) return show("problem", "Use a password of at least 10 characters.");
  if (newEmail === email && newPassword === password) return show("problem", "Nothing to change.");
  $("submit").disabled = true;
  $("busy").hidden = false;
  try {
    const old = (await passwordKeys(email, password)).vault;
    const next = (await passwordKeys(newEmail, newPassword)).vault;
    const body = {
      email,
      auth_key: await authKey(old),
      new_email: newEmail,
      new_auth_key: await authKey(next),
      previous: await sealPrevious(old, next),
      sign_out_devices: $("sign-out").checked,
    };
    old.fill(0);
    next.fill(0);
    const res = await fetch("/account/api/change", {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify(body),
    });
    const reply = await res.json().catch(() => ({}));
    if (!res.ok) throw new Error(reply.message || "That didn't work. Try again.");
    $("form").reset();
    const notes = [`Saved. Sign in as ${reply.email} from now on.`];
    if (reply.signed_out_devices) notes.push(`${reply.signed_out_devices} signed-in device(s) were signed out.`);
    if (reply.left_organization) notes.push("Your organization's administrator needs to add the new address to it again.");
    show("done", notes.join(" "));
  } catch (e) {
    show("problem", e.message || "That didn't work. Try again.");
  } finally {
    $("submit").disabled = false;
    $("busy").hidden = true;
  }
});

// An account made before this server sent mail, or whose first code ran out, asks for a new one.
$("send-proof").addEventListener("click", async () => {
  show("problem", "");
  show("done", "");
  const email = normalEmail($("email").value);
  const password = $("password").value;
  if (!email || !password) return show("problem", "Enter your e-mail address and current password first.");
  $("send-proof").disabled = true;
  $("busy").hidden = false;
  try {
    const vault = (await passwordKeys(email, password)).vault;
    const body = { email, auth_key: await authKey(vault) };
    vault.fill(0);
    const res = await fetch("/account/api/send-proof", {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify(body),
    });
    const reply = await res.json().catch(() => ({}));
    if (!res.ok) throw new Error(reply.message || "That didn't work. Try again.");
    show("done", `We sent a mail to ${reply.email}. Open the link in it, or enter its code at /account/prove/.`);
  } catch (e) {
    show("problem", e.message || "That didn't work. Try again.");
  } finally {
    $("send-proof").disabled = false;
    $("busy").hidden = true;
  }
});
