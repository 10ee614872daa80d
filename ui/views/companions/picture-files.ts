// Pictures the user picks for the avatar and for a companion's reference.

export const PICTURE_TYPES = "image/png,image/jpeg,image/webp";
export const MAX_PICTURE_BYTES = 8 * 1024 * 1024;

export const isPictureType = (type: string) => PICTURE_TYPES.split(",").includes(type);

/** The file as a data URL, unchanged. */
export function readAsDataUrl(file: Blob, failure: string): Promise<string> {
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => {
      if (typeof reader.result === "string") resolve(reader.result);
      else reject(new Error(failure));
    };
    reader.onerror = () => reject(new Error(failure));
    reader.readAsDataURL(file);
  });
}

/** The centred square of a w × h picture, as the source rectangle of a crop. */
export function centredSquare(width: number, height: number) {
  const side = Math.min(width, height);
  return { left: (width - side) / 2, top: (height - side) / 2, side };
}

export const AVATAR_SIZE = 256;

export interface PictureDecoder {
  /** Loads the picture; rejects when it cannot be decoded. */
  load(file: Blob): Promise<{ image: CanvasImageSource; width: number; height: number; release(): void }>;
  /** A canvas of the given size, or null without a 2D context. */
  canvas(size: number): { context: CanvasRenderingContext2D; toDataURL(type: string, quality: number): string } | null;
}

/** Decoding through an object URL and an <img>, drawing on a <canvas>. */
export const browserDecoder: PictureDecoder = {
  load(file) {
    const url = URL.createObjectURL(file);
    return new Promise((resolve, reject) => {
      const image = new Image();
      image.onload = () =>
        resolve({
          image,
          width: image.naturalWidth,
          height: image.naturalHeight,
          release: () => URL.revokeObjectURL(url),
        });
      image.onerror = () => {
        URL.revokeObjectURL(url);
        reject(new Error("无法读取这张图片"));
      };
      image.src = url;
    });
  },
  canvas(size) {
    const canvas = document.createElement("canvas");
    canvas.width = size;
    canvas.height = size;
    const context = canvas.getContext("2d");
    return context ? { context, toDataURL: (type, quality) => canvas.toDataURL(type, quality) } : null;
  },
};

/** The avatar: the picture's centred square scaled to 256 × 256, as a WebP data URL. */
export async function cropAvatar(file: File, decoder: PictureDecoder = browserDecoder): Promise<string> {
  if (!isPictureType(file.type)) throw new Error("请选择 PNG、JPEG 或 WebP 图片");
  if (file.size > MAX_PICTURE_BYTES) throw new Error("图片不能超过 8 MB");
  const loaded = await decoder.load(file);
  try {
    const { left, top, side } = centredSquare(loaded.width, loaded.height);
    if (side <= 0) throw new Error("图片尺寸无效");
    const target = decoder.canvas(AVATAR_SIZE);
    if (!target) throw new Error("当前设备无法处理图片");
    target.context.imageSmoothingEnabled = true;
    target.context.imageSmoothingQuality = "high";
    target.context.drawImage(loaded.image, left, top, side, side, 0, 0, AVATAR_SIZE, AVATAR_SIZE);
    return target.toDataURL("image/webp", 0.9);
  } finally {
    loaded.release();
  }
}
