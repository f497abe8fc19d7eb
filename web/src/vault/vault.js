// The vault window's entry point. The page's screens live beside it: page.js (state, lock
// screens, side bar, list, item view) and editor.js.
import { start } from "./page.js";

start();
