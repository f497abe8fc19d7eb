// The vault window. Until the vault screens land it shows the brand and
// whether the desktop shell answers.
import { hostVersion } from "../../host.js";

const side = document.getElementById("side");
const detail = document.getElementById("detail");

function brand() {
  const row = document.createElement("div");
  row.className = "brand";
  const logo = document.createElement("img");
  logo.src = new URL("../../icons/logo.svg", import.meta.url).href;
  logo.alt = "";
  logo.width = 22;
  logo.height = 22;
  logo.className = "mark";
  const name = document.createElement("span");
  name.className = "label-text";
  name.textContent = "Zentra Pass";
  row.append(logo, name);
  return row;
}

async function start() {
  side.replaceChildren(brand());
  const box = document.createElement("div");
  box.className = "entrance";
  const mark = document.createElement("img");
  mark.src = new URL("../../icons/mark.svg", import.meta.url).href;
  mark.alt = "";
  mark.width = 48;
  mark.height = 48;
  const status = document.createElement("p");
  status.id = "shell-status";
  status.textContent = "Connecting to the desktop shell…";
  box.append(mark, status);
  detail.replaceChildren(box);
  try {
    const version = await hostVersion();
    status.textContent = version ? `Zentra Pass ${version} is ready.` : "Running without the desktop shell.";
    document.documentElement.dataset.shell = version ? "ready" : "absent";
  } catch (error) {
    status.textContent = `The desktop shell did not answer: ${error}`;
    document.documentElement.dataset.shell = "failed";
  }
}

start();
