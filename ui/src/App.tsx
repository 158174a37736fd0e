// The root: the error guard around the dialog service around the frame.
import { AppShell } from "./frame/AppShell";
import { ErrorBoundary } from "./frame/ErrorBoundary";
import type { Account } from "./lib/api";
import { DialogProvider } from "./lib/dialogs";

export default function App({ initialAccounts = null }: { initialAccounts?: Account[] | null }) {
  return (
    <ErrorBoundary>
      <DialogProvider>
        <AppShell initialAccounts={initialAccounts} />
      </DialogProvider>
    </ErrorBoundary>
  );
}
