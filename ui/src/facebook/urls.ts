// Addresses that come from stored data (groups, posts) are opened in the
// account window only when they are https pages of Facebook itself, or pages
// of the Facebook sites the core opens the account windows on (a loopback
// test site may stand in for Facebook); anything else is shown as text.

export interface FacebookSites {
  desktop: string;
  mobile: string;
}

export const REAL_FACEBOOK_SITES: FacebookSites = {
  desktop: "https://www.facebook.com",
  mobile: "https://m.facebook.com",
};

let sites: FacebookSites = REAL_FACEBOOK_SITES;

// A bare http(s) origin as the core writes one ("scheme://host[:port]"), or null.
function originOf(v: unknown): string | null {
  if (typeof v !== "string" || v === "") return null;
  let u: URL;
  try {
    u = new URL(v);
  } catch {
    return null;
  }
  if ((u.protocol !== "https:" && u.protocol !== "http:") || u.origin !== v) return null;
  return v;
}

// The core's facebook_sites answer; an answer that is not two origins keeps the real sites.
export function setFacebookSites(answer: unknown): void {
  const a = (answer ?? {}) as { desktop?: unknown; mobile?: unknown };
  const desktop = originOf(a.desktop);
  const mobile = originOf(a.mobile);
  sites = desktop && mobile ? { desktop, mobile } : REAL_FACEBOOK_SITES;
}

export const facebookSites = (): FacebookSites => sites;

export function isFacebookUrl(url: string | null | undefined): url is string {
  if (typeof url !== "string" || url === "") return false;
  let u: URL;
  try {
    u = new URL(url);
  } catch {
    return false;
  }
  if (u.username !== "" || u.password !== "") return false;
  if (u.origin === sites.desktop || u.origin === sites.mobile) return true;
  if (u.protocol !== "https:" || u.port !== "") return false;
  const h = u.hostname.toLowerCase();
  return h === "facebook.com" || h.endsWith(".facebook.com");
}
