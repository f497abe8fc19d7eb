// Connects the page to the desktop shell. For now it only makes the shell's
// bridge available to the page modules; the vault service joins it later.

export const bridge = globalThis.zentraHost ?? null;

export async function hostVersion() {
  return bridge ? bridge.appVersion() : null;
}
