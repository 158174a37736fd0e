// The content security policy the shell sends with every vireolan://app/
// answer; the browser suite serves the bundle under the same policy.
export const APP_CSP =
  "default-src 'self'; script-src 'self'; connect-src 'self'; style-src 'self'; " +
  "img-src 'self' https: data:; font-src 'self' data:; object-src 'none'; frame-src 'none'; " +
  "child-src 'none'; worker-src 'none'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";
