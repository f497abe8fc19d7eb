// The vault window's entry point. The page's screens live beside it: page.js (state, lock
// screens, side bar, list, item view) and editor.js; the pages below register themselves.
import { start } from "./page.js";
import "./shared-vaults.js";
import "./settings.js";
import "./import.js";
import "./health.js";

start();
