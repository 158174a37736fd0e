import { render, screen } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import App from "./App";

describe("App", () => {
  it("shows the loading state", () => {
    render(<App />);
    expect(screen.getByRole("status").textContent).toBe("Đang tải…");
  });
});
