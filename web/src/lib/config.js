// The build replaces this module with one generated from its configuration;
// this copy holds the developer build's values for tests that run outside it.
export const DEFAULT_SERVER = "http://127.0.0.1:8787";
export const APP_VERSION = "1.0.0-build.33";
