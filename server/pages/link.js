// The sign-in page the app opens: derives the account vault key from the password here, signs in
// with a one-way key, then sends the browser back to the app with a one-time code and the key
// sealed to the app's handoff key. The password never leaves this page.
import { passwordKeys, normalEmail } from "/account/lib/crypto.js";
import { authKey, sealHandoff, openPrevious, linkAddress, extensionReturn } from "./handoff.js";

const $ = (id) => document.getElementById(id);
const params = new URLSearchParams(location.search);
const intent = params.get("intent") === "unlock" ? "unlock" : "link";
let signup = params.get("prompt") === "signup";

function problem(text) {
  $("problem").textContent = text;
  $("problem").hidden = !text;
}

// The address the app already knows, when it asks to unlock an account signed in before.
const knownEmail = intent === "unlock" ? (params.get("login_hint") ?? "").trim().slice(0, 320) : "";

function draw() {
  const title = signup ? "Create your Zentra account" : intent === "unlock" ? "Unlock Zentra Pass" : "Sign in to Zentra";
  $("title").textContent = title;
  document.title = title;
  $("lead").textContent = signup
    ? "One account for your vault on all your devices, encrypted with your password before it leaves this one."
    : intent === "unlock"
      ? "Enter your Zentra password to unlock your vault."
      : "";
  $("lead").hidden = $("lead").textContent === "";
  $("name-row").hidden = !signup;
  $("confirm-row").hidden = !signup;
  $("invitation-row").hidden = !signup;
  $("warning").hidden = !signup;
  $("password").autocomplete = signup ? "new-password" : "current-password";
  $("submit").textContent = signup ? "Create account" : intent === "unlock" ? "Unlock" : "Sign in";
  $("switch").textContent = signup ? "I have an account" : "Create an account";
  $("switch-row").hidden = intent === "unlock";
}

// The cursor goes to the first field still to fill in.
function focusFirst() {
  const fields = [...$("form").querySelectorAll("input.input")].filter((input) => !input.closest("[hidden]"));
  (fields.find((input) => input.value === "") ?? fields[0])?.focus();
}

function check() {
  if (!params.get("state") || !params.get("vault_pk")) return "This sign-in address is incomplete. Start again from Zentra Pass.";
  if (intent === "link" && !params.get("challenge")) return "This sign-in address is incomplete. Start again from Zentra Pass.";
  // The server checked one value of each; a second one would be what this page reads.
  if (params.getAll("return").length > 1 || params.getAll("ext").length > 1) return "This sign-in address is incomplete. Start again from Zentra Pass.";
  const back = params.get("return") ?? "app";
  if (back === "extension" && extensionReturn(params.get("ext") ?? "")) return "";
  if (back !== "app") return "This sign-in page can only return to the Zentra Pass app.";
  return "";
}

async function submit(event) {
  event.preventDefault();
  problem("");
  const email = normalEmail($("email").value);
  const password = $("password").value;
  if (signup && password !== $("confirm").value) return problem("The two passwords aren't the same.");
  if (signup && password.length < 10) return problem("Use a password of at least 10 characters.");
  $("submit").disabled = true;
  $("busy").hidden = false;
  try {
    const { vault } = await passwordKeys(email, password);
    const body = { email, auth_key: await authKey(vault), previous: params.get("previous") === "1" };
    if (intent === "link") body.challenge = params.get("challenge");
    if (signup) body.name = $("name").value.trim();
    if (signup && $("invitation").value.trim() !== "") body.invitation = $("invitation").value.trim();
    const res = await fetch(`/account/api/${signup ? "signup" : "signin"}`, {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify(body),
    });
    const reply = await res.json().catch(() => ({}));
    if (!res.ok) throw new Error(reply.message || "That didn't work. Try again.");
    // A server that sends mail confirms the address before the account can sign in.
    if (reply.check_mail) {
      vault.fill(0);
      $("done").textContent = reply.message;
      $("done").hidden = false;
      $("form").hidden = true;
      $("switch-row").hidden = true;
      return;
    }
    const vaultPk = params.get("vault_pk");
    let previous = "";
    if (reply.previous) {
      // A key that does not open is only a lost convenience: the app asks for the old password.
      try {
        previous = await sealHandoff(await openPrevious(reply.previous, vault), reply.email, vaultPk);
      } catch {}
    }
    const sealed = await sealHandoff(vault, reply.email, vaultPk);
    vault.fill(0);
    const base = params.get("return") === "extension" ? extensionReturn(params.get("ext") ?? "") : undefined;
    location.href = linkAddress({ state: params.get("state"), code: reply.code, vault: sealed, previous, base });
  } catch (e) {
    problem(e.message || "That didn't work. Try again.");
    $("submit").disabled = false;
    $("busy").hidden = true;
  }
}

const bad = check();
if (bad) {
  problem(bad);
  $("switch-row").hidden = true;
} else {
  if (knownEmail) $("email").value = knownEmail;
  draw();
  $("form").hidden = false;
  focusFirst();
  $("form").addEventListener("submit", submit);
  $("switch").addEventListener("click", (e) => {
    e.preventDefault();
    signup = !signup;
    problem("");
    draw();
    focusFirst();
  });
}
