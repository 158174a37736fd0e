import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { useRef, useState } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { resetTransport } from "../transport";
import { deferred, FakeCore } from "../test/fakeCore";
import { DialogProvider, useDialogs, type Dialogs } from "./dialogs";
import { useEvent } from "./hooks";
import { ToastArea, ToastContext, useRunWithToast, useToastState } from "./toast";
import { placeView, resetViewportRegistry, setDialogOpen } from "./viewport";
import { insertToken, Toggle, VariableChips } from "./widgets";
import userEvent from "@testing-library/user-event";

let core: FakeCore;
beforeEach(() => {
  resetViewportRegistry();
  core = new FakeCore({ set_zalo_viewport: () => null }).install();
});
afterEach(() => {
  cleanup();
  vi.useRealTimers();
  resetTransport();
});

const flush = () => act(async () => {
  for (let i = 0; i < 10; i++) await Promise.resolve();
});
const placements = () => core.callsOf("set_zalo_viewport").map((a) => `${a.accountId}:${a.visible ? a.w : "null"}`);

function withDialogs(): { get: () => Dialogs } {
  let d: Dialogs | null = null;
  function Grab() {
    d = useDialogs();
    return null;
  }
  render(
    <DialogProvider>
      <Grab />
    </DialogProvider>,
  );
  return { get: () => d! };
}

describe("DialogProvider", () => {
  it("prompt: focus on the field with its text selected; Enter answers the text untrimmed", async () => {
    const { get } = withDialogs();
    let answer: Promise<string | null>;
    act(() => {
      answer = get().prompt("Tên mới cho tài khoản", "Shop A", { okLabel: "Đổi tên", placeholder: "tên" });
    });
    const input = screen.getByRole("dialog").querySelector("input")!;
    expect(document.activeElement).toBe(input);
    expect([input.selectionStart, input.selectionEnd]).toEqual([0, 6]);
    expect(input.placeholder).toBe("tên");
    expect(input.getAttribute("spellcheck")).toBe("false");
    fireEvent.change(input, { target: { value: "  Shop B " } });
    fireEvent.submit(input.form!);
    await expect(answer!).resolves.toBe("  Shop B ");
    expect(screen.queryByRole("dialog")).toBeNull();
  });

  it.each([
    ["Escape", (box: HTMLElement) => fireEvent.keyDown(box, { key: "Escape" })],
    ["a press on the backdrop", (box: HTMLElement) => fireEvent.mouseDown(box.parentElement!)],
    ["Huỷ", () => fireEvent.click(screen.getByText("Huỷ"))],
  ])("%s cancels", async (_n, act1) => {
    const { get } = withDialogs();
    let p: Promise<string | null>, c: Promise<boolean>;
    act(() => {
      p = get().prompt("Tên?");
    });
    act1(screen.getByRole("dialog"));
    await expect(p!).resolves.toBeNull();
    act(() => {
      c = get().confirm("Xoá?");
    });
    act1(screen.getByRole("dialog"));
    await expect(c!).resolves.toBe(false);
  });

  it("a press inside the box does not cancel", () => {
    const { get } = withDialogs();
    act(() => void get().confirm("Xoá?"));
    fireEvent.mouseDown(screen.getByRole("dialog"));
    expect(screen.getByRole("dialog")).toBeTruthy();
  });

  it("confirm: Huỷ has the focus, OK answers true, danger styles OK", async () => {
    const { get } = withDialogs();
    let c: Promise<boolean>;
    act(() => {
      c = get().confirm('Xoá "A"?\nKhông hoàn tác được.', { okLabel: "Xoá", danger: true });
    });
    expect(document.activeElement).toBe(screen.getByText("Huỷ"));
    const ok = screen.getByText("Xoá");
    expect(ok.className).toBe("danger");
    expect(screen.getByRole("dialog").textContent).toContain("Không hoàn tác được.");
    fireEvent.click(ok);
    await expect(c!).resolves.toBe(true);
  });

  it("a dialog replaced by another resolves as cancelled", async () => {
    const { get } = withDialogs();
    let first: Promise<string | null>, second: Promise<boolean>;
    act(() => {
      first = get().prompt("Một");
    });
    act(() => {
      second = get().confirm("Hai");
    });
    await expect(first!).resolves.toBeNull();
    expect(screen.getByRole("dialog").textContent).toContain("Hai");
    fireEvent.click(screen.getByText("OK"));
    await expect(second!).resolves.toBe(true);
  });

  it("outside the provider: prompt null, confirm false", async () => {
    let d: Dialogs | null = null;
    function Grab() {
      d = useDialogs();
      return null;
    }
    render(<Grab />);
    await expect(d!.prompt("x")).resolves.toBeNull();
    await expect(d!.confirm("x")).resolves.toBe(false);
  });
});

describe("DialogProvider and the keyboard", () => {
  function Opener({ kind }: { kind: "confirm" | "prompt" }) {
    const d = useDialogs();
    return (
      <>
        <button type="button">trước</button>
        <button
          type="button"
          onClick={() => void (kind === "confirm" ? d.confirm("Xoá?", { okLabel: "Xoá", danger: true }) : d.prompt("Tên", "A"))}
        >
          mở
        </button>
      </>
    );
  }

  it.each([
    ["confirm", ["Xoá", "Huỷ", "Xoá"]],
    ["prompt", ["Huỷ", "OK", "textbox"]],
  ] as const)("%s: focus moves in, Tab cycles inside, Escape cancels and the focus goes back", async (kind, tabs) => {
    const user = userEvent.setup();
    render(
      <DialogProvider>
        <Opener kind={kind} />
      </DialogProvider>,
    );
    const opener = screen.getByRole("button", { name: "mở" });
    await user.click(opener);
    const dlg = screen.getByRole("dialog");
    expect(dlg.contains(document.activeElement)).toBe(true);
    const name = () => {
      const el = document.activeElement as HTMLElement;
      return el.tagName === "INPUT" ? "textbox" : el.textContent;
    };
    const seen: Array<string | null> = [];
    for (let i = 0; i < tabs.length; i++) {
      await user.tab();
      seen.push(name());
    }
    expect(seen).toEqual(tabs);
    await user.tab({ shift: true });
    expect(dlg.contains(document.activeElement)).toBe(true);
    await user.keyboard("{Escape}");
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(document.activeElement).toBe(opener);
  });
});

describe("ViewportRegistry", () => {
  it("parks every placed window while a dialog is open, once, and puts it back after", async () => {
    const { get } = withDialogs();
    await act(() => placeView("a1", { x: 240, y: 90, w: 800, h: 600 }));
    act(() => void get().confirm("Xoá?"));
    act(() => void get().prompt("Tên?")); // replaces it: the flag is already set
    await flush();
    expect(placements()).toEqual(["a1:800", "a1:null"]);
    // placing while the dialog is open remembers the rectangle but sends null
    await act(() => placeView("a1", { x: 240, y: 90, w: 900, h: 600 }));
    fireEvent.keyDown(screen.getByRole("dialog"), { key: "Escape" });
    await flush();
    expect(placements()).toEqual(["a1:800", "a1:null", "a1:null", "a1:900"]);
  });

  it("keeps the calls in order even when one is slow or fails", async () => {
    const slow = deferred();
    let n = 0;
    core.answers.set_zalo_viewport = () => (++n === 1 ? slow.promise : null);
    const p1 = placeView("a1", { x: 0, y: 0, w: 1, h: 1 });
    const p2 = placeView("a1", null);
    const p3 = placeView("a2", { x: 0, y: 0, w: 2, h: 2 });
    await flush();
    expect(placements()).toEqual(["a1:1"]); // nothing goes out before the first settles
    slow.reject("lỗi");
    await expect(p1).rejects.toBe("lỗi");
    await Promise.all([p2, p3]);
    expect(placements()).toEqual(["a1:1", "a1:null", "a2:2"]);
  });

  it("setDialogOpen with the flag already set sends nothing", async () => {
    await placeView("a1", { x: 0, y: 0, w: 5, h: 5 });
    setDialogOpen(false);
    await flush();
    expect(placements()).toEqual(["a1:5"]);
  });
});

describe("toast", () => {
  function Host({ onReady }: { onReady: (show: (t: string) => void) => void }) {
    const [text, show] = useToastState();
    onReady(show);
    return <ToastArea text={text} />;
  }

  it("a toast 3 s after another is cleared by the first one's timer", () => {
    vi.useFakeTimers();
    let show!: (t: string) => void;
    render(<Host onReady={(s) => (show = s)} />);
    act(() => show("Một"));
    act(() => vi.advanceTimersByTime(3000));
    act(() => show("Hai"));
    expect(screen.getByRole("status").textContent).toBe("Hai");
    act(() => vi.advanceTimersByTime(999));
    expect(screen.getByRole("status").textContent).toBe("Hai");
    act(() => vi.advanceTimersByTime(1));
    expect(screen.queryByRole("status")).toBeNull();
  });

  it("moves to the top while an account window covers the content area", async () => {
    let show!: (t: string) => void;
    render(<Host onReady={(s) => (show = s)} />);
    act(() => show("Đã lưu"));
    expect(screen.getByRole("status").className).toBe("toast");
    await act(() => placeView("a1", { x: 240, y: 90, w: 800, h: 600 }));
    expect(screen.getByRole("status").className).toBe("toast toast-top");
    act(() => setDialogOpen(true));
    expect(screen.getByRole("status").className).toBe("toast");
    act(() => setDialogOpen(false));
    await act(() => placeView("a1", null));
    expect(screen.getByRole("status").className).toBe("toast");
  });

  it("useRunWithToast shows the success text or the failure unchanged, never rethrows", async () => {
    const shown: string[] = [];
    let run!: ReturnType<typeof useRunWithToast>;
    function Grab() {
      run = useRunWithToast();
      return null;
    }
    render(
      <ToastContext.Provider value={(t) => shown.push(t)}>
        <Grab />
      </ToastContext.Provider>,
    );
    await run(async () => 1, "Đã lưu");
    await run(async () => 1);
    await run(async () => {
      throw "Giờ im lặng không hợp lệ (dạng HH:MM)";
    }, "Đã lưu");
    expect(shown).toEqual(["Đã lưu", "Giờ im lặng không hợp lệ (dạng HH:MM)"]);
  });
});

describe("useEvent", () => {
  it("calls the latest handler and ends a subscription that arrives after unmount", async () => {
    const late = deferred<() => void>();
    const stop = vi.fn();
    let emit!: (p: number) => void;
    const subscribe = (h: (p: number) => void) => {
      emit = h;
      return late.promise;
    };
    const seen: string[] = [];
    function C({ tag }: { tag: string }) {
      useEvent(subscribe, (p: number) => seen.push(`${tag}${p}`));
      return null;
    }
    const r = render(<C tag="a" />);
    r.rerender(<C tag="b" />);
    emit(1);
    r.unmount();
    emit(2);
    late.resolve(stop);
    await flush();
    expect(seen).toEqual(["b1"]);
    expect(stop).toHaveBeenCalledTimes(1);
  });
});

describe("Toggle and VariableChips", () => {
  it("Toggle reports the new state", () => {
    const changes: boolean[] = [];
    function T() {
      const [on, setOn] = useState(false);
      return <Toggle checked={on} onChange={(v) => { changes.push(v); setOn(v); }} label="Bật" />;
    }
    render(<T />);
    const box = screen.getByRole("checkbox");
    fireEvent.click(box);
    fireEvent.click(box);
    expect(changes).toEqual([true, false]);
  });

  // A text field with its chips, as the screens wire them.
  function Field({ initial = "" }: { initial?: string }) {
    const [text, setText] = useState(initial);
    const ref = useRef<HTMLTextAreaElement>(null);
    return (
      <>
        <textarea ref={ref} aria-label="Nội dung" value={text} onChange={(e) => setText(e.target.value)} />
        <VariableChips field={ref} value={text} onInsert={setText}>
          <span>thêm</span>
        </VariableChips>
      </>
    );
  }
  const area = () => screen.getByLabelText("Nội dung") as HTMLTextAreaElement;

  it("chips insert their tokens; the spintax chip its example", () => {
    render(<Field />);
    for (const b of screen.getAllByRole("button")) fireEvent.click(b);
    expect(area().value).toBe("{name} {date} {time} {weekday} {Chào|Hi|Xin chào}");
    expect(screen.getByText("{a|b|c}").title).toBe("Mỗi tin chọn ngẫu nhiên một cách viết");
    expect(screen.getByText("thêm")).toBeTruthy();
  });

  it("a chip inserts at the caret and gives the focus back, caret after the token", async () => {
    const user = userEvent.setup();
    render(<Field initial="Chào, hôm nay" />);
    await user.click(area());
    area().setSelectionRange(4, 4);
    await user.click(screen.getByText("{name}"));
    expect(area().value).toBe("Chào {name}, hôm nay");
    expect(document.activeElement).toBe(area());
    expect(area().selectionStart).toBe(11);
    // the next keys type into the text, not onto the chip
    await user.keyboard(" ơi");
    expect(area().value).toBe("Chào {name} ơi, hôm nay");
  });

  it("a chip reached with the keyboard inserts once and hands the focus back", async () => {
    const user = userEvent.setup();
    render(<Field initial="Chào" />);
    await user.click(area());
    await user.tab();
    expect(document.activeElement).toBe(screen.getByText("{name}"));
    await user.keyboard(" ");
    expect(document.activeElement).toBe(area());
    await user.keyboard("   ");
    expect(area().value).toBe("Chào {name}   ");
  });

  it("a chip replaces the selected text", async () => {
    const user = userEvent.setup();
    render(<Field initial="Chào bạn nhé" />);
    await user.click(area());
    area().setSelectionRange(5, 8);
    await user.click(screen.getByText("{name}"));
    expect(area().value).toBe("Chào {name} nhé");
    expect(area().selectionStart).toBe(11);
  });

  it("before the field ever had the focus, a chip appends", () => {
    render(<Field initial="Chào" />);
    fireEvent.click(screen.getByText("{name}"));
    expect(area().value).toBe("Chào {name}");
  });

  it.each([
    ["", "{name}", "{name}"],
    ["Chào", "{name}", "Chào {name}"],
    ["Chào ", "{name}", "Chào {name}"],
    ["Chào\n", "{name}", "Chào\n{name}"],
  ])("insertToken(%j, %j)", (text, token, want) => {
    expect(insertToken(text, token)).toBe(want);
  });
});
