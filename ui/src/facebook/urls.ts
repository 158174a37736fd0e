// Addresses that come from stored data (groups, posts) are opened in the
// account window only when they are https pages of Facebook itself; anything
// else is shown as text.
export function isFacebookUrl(url: string | null | undefined): url is string {
  if (typeof url !== "string" || url === "") return false;
  let u: URL;
  try {
    u = new URL(url);
  } catch {
    return false;
  }
  if (u.protocol !== "https:" || u.username !== "" || u.password !== "" || u.port !== "") return false;
  const h = u.hostname.toLowerCase();
  return h === "facebook.com" || h.endsWith(".facebook.com");
}
