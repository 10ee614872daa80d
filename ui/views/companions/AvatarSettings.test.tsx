import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, expect, it, vi } from "vitest";

import { AvatarSettings } from "./AvatarSettings";
import type { PictureDecoder } from "./picture-files";

afterEach(cleanup);

const decoder: PictureDecoder = {
  load: async () => ({ image: {} as CanvasImageSource, width: 1200, height: 800, release: () => {} }),
  canvas: () => ({
    context: { drawImage: () => {} } as unknown as CanvasRenderingContext2D,
    toDataURL: () => "data:image/webp;base64,AVATAR",
  }),
};

it("an uploaded picture becomes the avatar and the reset returns to the duck", async () => {
  const saveAvatar = vi.fn();
  render(<AvatarSettings customAvatar="" defaultAvatar="duck.png" saveAvatar={saveAvatar} decoder={decoder} />);
  expect(screen.getByText("小黄鸭（默认）")).toBeTruthy();
  expect((screen.getByRole("button", { name: "恢复默认头像" }) as HTMLButtonElement).disabled).toBe(true);

  const input = screen.getByTestId("avatar-file");
  await act(async () => {
    fireEvent.change(input, { target: { files: [new File(["x"], "a.png", { type: "image/png" })] } });
  });
  expect(saveAvatar).toHaveBeenLastCalledWith("data:image/webp;base64,AVATAR");
  expect(screen.getByText("自定义头像")).toBeTruthy();
  expect(document.querySelector(".avatar-setting-preview img")?.getAttribute("src")).toBe(
    "data:image/webp;base64,AVATAR",
  );

  fireEvent.click(screen.getByRole("button", { name: "恢复默认头像" }));
  expect(saveAvatar).toHaveBeenLastCalledWith("");
  expect(document.querySelector(".avatar-setting-preview img")?.getAttribute("src")).toBe("duck.png");
});

it("a refused picture shows why", async () => {
  render(<AvatarSettings customAvatar="" defaultAvatar="duck.png" saveAvatar={() => {}} decoder={decoder} />);
  await act(async () => {
    fireEvent.change(screen.getByTestId("avatar-file"), {
      target: { files: [new File(["x"], "a.gif", { type: "image/gif" })] },
    });
  });
  expect(screen.getByRole("alert").textContent).toBe("请选择 PNG、JPEG 或 WebP 图片");
});
