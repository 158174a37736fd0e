// The application frame; for now only the loading state.
export default function App() {
  return (
    <div className="app-loading" role="status">
      Đang tải…
    </div>
  );
}
