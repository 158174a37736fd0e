// The root: the error guard around the dialog service around the frame.
import { AppShell } from "./frame/AppShell";
import { ErrorBoundary } from "./frame/ErrorBoundary";
import { DialogProvider } from "./lib/dialogs";

export default function App() {
  return (
    <ErrorBoundary>
      <DialogProvider>
        <AppShell />
      </DialogProvider>
    </ErrorBoundary>
  );
}
