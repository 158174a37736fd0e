import react from "@vitejs/plugin-react";
import { defineConfig } from "vitest/config";

// The build is compiled into the executable and served on vireolan://app/,
// so it must stay self-contained: absolute /assets/ paths, no public folder.
export default defineConfig({
  plugins: [react()],
  base: "/",
  publicDir: false,
  build: {
    target: "safari16",
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
  },
  server: { port: 5173, strictPort: true },
  test: {
    environment: "jsdom",
    include: ["src/**/*.test.{ts,tsx}"],
    // Screen tests render whole screens in jsdom; on a loaded machine (the
    // real-shell and sanitizer suites run beside them, this suite yielding
    // the cores) the default 5 s is not enough for the larger ones: a list of
    // 200 rows has taken over a minute there. A guard against a hang, not a
    // measure of speed.
    testTimeout: 180_000,
  },
});
