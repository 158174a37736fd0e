import { useEffect, useState } from "react";
import { Api, type AppSettings, type UpdateInfo } from "../lib/api";
import { errorText } from "../lib/format";
import { useToast } from "../lib/toast";
import { Toggle } from "../lib/widgets";

const FIELDS: Array<{ key: keyof AppSettings; label: string }> = [
  { key: "notifications", label: "Thông báo hệ thống khi chiến dịch gửi xong hoặc có tin gửi lỗi hẳn" },
  { key: "preventSleep", label: "Không cho máy ngủ khi có tin cần gửi trong 10 phút tới (màn hình vẫn được tắt)" },
  {
    key: "closeToTray",
    label: "Đóng cửa sổ thì thu xuống khay hệ thống, lịch gửi vẫn chạy; Thoát hẳn bằng menu ở khay",
  },
  { key: "autostart", label: "Khởi động cùng máy (tự mở khi đăng nhập)" },
];

export function checkResultText(u: UpdateInfo | null): string {
  return u
    ? `Có bản ${u.version} (đang dùng ${u.current}). Bấm nút cập nhật ở thanh bên trái để cài.`
    : "Bạn đang dùng bản mới nhất.";
}

export function AppSettingsView() {
  const toast = useToast();
  const [settings, setSettings] = useState<AppSettings | null>(null);
  const [checking, setChecking] = useState(false);
  const [checkText, setCheckText] = useState<string | null>(null);

  useEffect(() => {
    let alive = true;
    Api.appSettings().then(
      (s) => {
        if (alive) setSettings(s);
      },
      () => {},
    );
    return () => {
      alive = false;
    };
  }, []);

  if (!settings) return null;

  const change = async (key: keyof AppSettings, on: boolean) => {
    const next = { ...settings, [key]: on };
    setSettings(next);
    try {
      setSettings(await Api.saveAppSettings(next));
    } catch (e) {
      toast(errorText(e));
    }
  };

  const check = async () => {
    setChecking(true);
    try {
      setCheckText(checkResultText(await Api.checkUpdate()));
    } catch (e) {
      setCheckText(null);
      toast(errorText(e));
    } finally {
      setChecking(false);
    }
  };

  return (
    <div className="settings-page">
      <section className="card">
        <h3>Ứng dụng</h3>
        <p className="muted small">Áp dụng cho mọi tài khoản trên máy này. Đổi là lưu ngay.</p>
        {FIELDS.map((f) => (
          <div className="settings-row" key={f.key}>
            <Toggle checked={!!settings[f.key]} onChange={(on) => void change(f.key, on)} label={f.label} />
          </div>
        ))}
      </section>
      <section className="card">
        <h3>Cập nhật</h3>
        <div className="settings-row">
          <button type="button" disabled={checking} onClick={() => void check()}>
            Kiểm tra bản mới
          </button>
          <span className="muted small">App tự kiểm tra lúc khởi động và mỗi ngày một lần.</span>
        </div>
        {checkText && <div className="notice">{checkText}</div>}
      </section>
    </div>
  );
}
