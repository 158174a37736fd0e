import { Component, type ErrorInfo, type ReactNode } from "react";

// A rendering failure anywhere replaces the whole application with this page;
// only "Tải lại" leaves it.
export class ErrorBoundary extends Component<{ children: ReactNode }, { error: Error | null }> {
  state: { error: Error | null } = { error: null };

  static getDerivedStateFromError(error: unknown) {
    return { error: error instanceof Error ? error : new Error(String(error)) };
  }

  componentDidCatch(error: unknown, info: ErrorInfo) {
    console.error("render error", error, info.componentStack);
  }

  render() {
    const e = this.state.error;
    if (!e) return this.props.children;
    const stack = (e.stack ?? "").split("\n").slice(1, 6).join("\n");
    return (
      <div className="error-page">
        <h2>Giao diện gặp lỗi</h2>
        <pre className="error-box">{`${e.message}\n${stack}`}</pre>
        <button type="button" onClick={() => window.location.reload()}>
          Tải lại
        </button>
      </div>
    );
  }
}
