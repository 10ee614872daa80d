import { describe, expect, it, vi } from "vitest";

import { MAX_PICTURE_BYTES, centredSquare, cropAvatar, type PictureDecoder } from "./picture-files";

function fakeDecoder(width: number, height: number, withCanvas = true) {
  const drawImage = vi.fn();
  const release = vi.fn();
  const context = { drawImage, imageSmoothingEnabled: false, imageSmoothingQuality: "low" };
  const toDataURL = vi.fn((type: string, quality: number) => `data:${type};q=${quality}`);
  const decoder: PictureDecoder = {
    load: async () => ({ image: {} as CanvasImageSource, width, height, release }),
    canvas: (size) => {
      expect(size).toBe(256);
      return withCanvas ? { context: context as unknown as CanvasRenderingContext2D, toDataURL } : null;
    },
  };
  return { decoder, drawImage, release, context, toDataURL };
}

const file = (type: string, size = 10) => new File([new Uint8Array(size)], "a", { type });

describe("avatar crop", () => {
  it("a 1200 × 800 picture becomes its centred 800 × 800 square at 256 × 256 WebP", async () => {
    const fake = fakeDecoder(1200, 800);
    await expect(cropAvatar(file("image/jpeg"), fake.decoder)).resolves.toBe("data:image/webp;q=0.9");
    expect(fake.drawImage).toHaveBeenCalledWith(expect.anything(), 200, 0, 800, 800, 0, 0, 256, 256);
    expect(fake.context.imageSmoothingEnabled).toBe(true);
    expect(fake.context.imageSmoothingQuality).toBe("high");
    expect(fake.release).toHaveBeenCalled();
  });

  it.each([
    ["a GIF", file("image/gif"), "请选择 PNG、JPEG 或 WebP 图片"],
    ["one byte over 8 MB", file("image/png", MAX_PICTURE_BYTES + 1), "图片不能超过 8 MB"],
  ])("refuses %s", async (_, picked, message) => {
    await expect(cropAvatar(picked, fakeDecoder(10, 10).decoder)).rejects.toThrow(message);
  });

  it("takes exactly 8 MB, and says why when a picture cannot be drawn", async () => {
    await expect(cropAvatar(file("image/webp", MAX_PICTURE_BYTES), fakeDecoder(10, 10).decoder)).resolves.toBeTruthy();
    await expect(cropAvatar(file("image/png"), fakeDecoder(0, 10).decoder)).rejects.toThrow("图片尺寸无效");
    await expect(cropAvatar(file("image/png"), fakeDecoder(10, 10, false).decoder)).rejects.toThrow(
      "当前设备无法处理图片",
    );
  });

  it("the centred square of a tall picture starts lower", () => {
    expect(centredSquare(300, 500)).toEqual({ left: 0, top: 100, side: 300 });
  });
});
