import { useState } from "react";

export function FirstRunCard({ onAdd }: { onAdd: (name: string, kind: "zalo" | "facebook") => Promise<void> }) {
  const [name, setName] = useState("");
  const [running, setRunning] = useState<null | "zalo" | "facebook">(null);
  const add = async (kind: "zalo" | "facebook") => {
    setRunning(kind);
    try {
      await onAdd(name, kind);
    } finally {
      setRunning(null);
    }
  };
  return (
    <div className="first-run">
      <div className="card first-run-card">
        <h1 className="product">Vireolan</h1>
        <p>
          Chưa có tài khoản Zalo nào. Thêm tài khoản đầu tiên: một cửa sổ Zalo sẽ mở ra để bạn quét mã QR đăng nhập.
        </p>
        <p className="small muted">Mỗi tài khoản có profile trình duyệt riêng, phiên đăng nhập được giữ lại cho lần sau.</p>
        <input
          value={name}
          placeholder="Tên gợi nhớ (vd: Shop A, Cá nhân)…"
          onChange={(e) => setName(e.target.value)}
          spellCheck={false}
        />
        <div className="first-run-buttons">
          <button type="button" className="primary" disabled={running !== null} onClick={() => void add("zalo")}>
            {running === "zalo" ? "Đang mở…" : "Thêm tài khoản Zalo & đăng nhập"}
          </button>
          <button
            type="button"
            disabled={running !== null}
            title="Đăng nhập Facebook trong app để đăng bài lên nhóm"
            onClick={() => void add("facebook")}
          >
            Hoặc thêm tài khoản Facebook
          </button>
        </div>
      </div>
    </div>
  );
}
