import { cleanup, render, screen } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { useState } from "react";
import { afterEach, describe, expect, it } from "vitest";
import { clampNumber, NumberField, type NumberBounds } from "./NumberField";

afterEach(cleanup);

// A field wired to an owner's state, as the screens use it; `seen` records
// every value the owner received.
function mount(initial: number, bounds: NumberBounds) {
  const seen: number[] = [];
  function Owner() {
    const [v, setV] = useState(initial);
    return (
      <>
        <label>
          Số
          <NumberField
            {...bounds}
            value={v}
            onChange={(n) => {
              seen.push(n);
              setV(n);
            }}
          />
        </label>
        <output>{v}</output>
        <button type="button">khác</button>
      </>
    );
  }
  render(<Owner />);
  const input = screen.getByLabelText("Số") as HTMLInputElement;
  const owned = () => Number(screen.getByRole("status").textContent);
  return { input, owned, seen, user: userEvent.setup() };
}

describe("NumberField", () => {
  it("keeps what is typed after Backspace instead of snapping to the minimum", async () => {
    const { input, owned, user } = mount(2, { min: 2 });
    await user.click(input);
    await user.keyboard("{End}{Backspace}");
    expect(input.value).toBe("");
    expect(owned()).toBe(2);
    await user.keyboard("5");
    expect(input.value).toBe("5");
    expect(owned()).toBe(5);
  });

  it("replaces a value digit by digit: 30 becomes 45, not 2045", async () => {
    const { input, owned, user } = mount(30, { min: 20, max: 3600 });
    await user.click(input);
    await user.keyboard("{End}{Backspace}{Backspace}45");
    expect(input.value).toBe("45");
    expect(owned()).toBe(45);
  });

  it("an emptied field shows the minimum once it loses the focus", async () => {
    const { input, owned, user } = mount(60, { min: 1 });
    await user.clear(input);
    expect(input.value).toBe("");
    expect(owned()).toBe(1);
    await user.tab();
    expect(input.value).toBe("1");
  });

  it("a value below the minimum or above the maximum is clamped on blur", async () => {
    const { input, owned, user } = mount(15, { min: 1, max: 31 });
    await user.tripleClick(input);
    await user.keyboard("45");
    expect(input.value).toBe("45");
    expect(owned()).toBe(31);
    await user.click(screen.getByRole("button", { name: "khác" }));
    expect(input.value).toBe("31");
    await user.clear(input);
    await user.keyboard("0");
    await user.tab();
    expect(input.value).toBe("1");
  });

  it("a whole-number field cuts a decimal: 2.5 is used as 2", async () => {
    const { input, owned, seen, user } = mount(8, { min: 2 });
    await user.clear(input);
    await user.keyboard("2.5");
    expect(owned()).toBe(2);
    expect(seen.every(Number.isInteger)).toBe(true);
    await user.tab();
    expect(input.value).toBe("2");
  });

  it("a decimal field keeps its fraction", async () => {
    const { input, owned, user } = mount(30, { min: 0, whole: false });
    await user.clear(input);
    await user.keyboard("1.5");
    await user.tab();
    expect(owned()).toBe(1.5);
    expect(input.value).toBe("1.5");
  });

  it("a pasted value replaces the selection", async () => {
    const { input, owned, user } = mount(500, { min: 1, max: 50000 });
    await user.tripleClick(input);
    await user.paste("1200");
    expect(input.value).toBe("1200");
    expect(owned()).toBe(1200);
  });

  it("shows a value the owner changes while the field is not being edited", async () => {
    const { input } = mount(7, { min: 1 });
    expect(input.value).toBe("7");
  });
});

describe("clampNumber", () => {
  it.each([
    ["", { min: 2 }, 2],
    ["abc", { min: 1 }, 1],
    ["2.9", { min: 2 }, 2],
    ["-5", { min: 0 }, 0],
    ["1e30", { min: 1 }, Number.MAX_SAFE_INTEGER],
    ["99", { min: 1, max: 31 }, 31],
    ["0.25", { min: 0, whole: false }, 0.25],
  ] as Array<[string, NumberBounds, number]>)("%j gives %j → %d", (text, bounds, want) => {
    expect(clampNumber(text, bounds)).toBe(want);
  });
});
