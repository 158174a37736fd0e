import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import App from "./App";
import { Api, type Account } from "./lib/api";
import "./styles.css";

// The account list is asked for before the first render, so that the first
// frame already holds it (one render instead of two); a slow or failed answer
// leaves it to the frame, which then reads it itself.
const FIRST_LIST_WAIT_MS = 300;
const first = Promise.race([
  Api.listAccounts().catch((): null => null),
  new Promise<null>((resolve) => setTimeout(() => resolve(null), FIRST_LIST_WAIT_MS)),
]);

void first.then((list: Account[] | null) => {
  createRoot(document.getElementById("root")!).render(
    <StrictMode>
      <App initialAccounts={list} />
    </StrictMode>,
  );
});
