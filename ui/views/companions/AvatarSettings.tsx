// The avatar section of the appearance tab: the assistant's picture beside its
// messages, replaced by an uploaded picture cropped to a 256 px WebP square.

import { useRef, useState, type ChangeEvent } from "react";

import { ImagePlusIcon, RotateIcon, Spinner } from "./icons";
import { PICTURE_TYPES, cropAvatar, type PictureDecoder } from "./picture-files";

export interface AvatarSettingsProps {
  /** The custom avatar, "" for none. */
  customAvatar: string;
  defaultAvatar: string;
  saveAvatar(dataUrl: string): void;
  decoder?: PictureDecoder;
}

export function AvatarSettings({ customAvatar, defaultAvatar, saveAvatar, decoder }: AvatarSettingsProps) {
  const [preview, setPreview] = useState(customAvatar);
  const [processing, setProcessing] = useState(false);
  const [error, setError] = useState("");
  const input = useRef<HTMLInputElement>(null);

  async function upload(event: ChangeEvent<HTMLInputElement>) {
    const file = event.target.files?.[0];
    event.target.value = ""; // the same file may be chosen again
    if (!file) return;
    setProcessing(true);
    setError("");
    try {
      const dataUrl = await cropAvatar(file, decoder);
      setPreview(dataUrl);
      saveAvatar(dataUrl);
    } catch (reason) {
      setError(reason instanceof Error ? reason.message : String(reason));
    } finally {
      setProcessing(false);
    }
  }

  function reset() {
    setPreview("");
    setError("");
    saveAvatar("");
  }

  return (
    <section className="settings-section appearance-section">
      <h3>头像</h3>
      <div className="avatar-setting">
        <div className="avatar-setting-preview">
          <img src={preview || defaultAvatar} alt="" />
        </div>
        <div className="avatar-setting-content">
          <strong>助手头像</strong>
          <p>{preview ? "自定义头像" : "小黄鸭（默认）"}</p>
          <div className="avatar-setting-actions">
            <input ref={input} type="file" accept={PICTURE_TYPES} hidden onChange={upload} data-testid="avatar-file" />
            <button
              type="button"
              className="button-secondary avatar-upload-button"
              disabled={processing}
              onClick={() => input.current?.click()}
            >
              {processing ? <Spinner /> : <ImagePlusIcon />}
              {processing ? "处理中" : "上传图片"}
            </button>
            <button
              type="button"
              className="icon-button avatar-reset-button"
              title="恢复默认头像"
              aria-label="恢复默认头像"
              disabled={!preview || processing}
              onClick={reset}
            >
              <RotateIcon />
            </button>
          </div>
        </div>
      </div>
      {error && (
        <p className="avatar-setting-error" role="alert">
          {error}
        </p>
      )}
    </section>
  );
}
