// What the conversation's links open over the column: the local file menu
// and its preview, the external link menu, and on the phone the in-app
// browser.

import { useState } from "react";

import { later } from "../common/later";
import type { LocalFilePreview } from "./local-files";
import type { ConversationLinks } from "./use-conversation-links";
import type { InAppBrowserState } from "./use-in-app-browser";

const ExternalLinkMenu = later("ExternalLinkMenu");
const InAppBrowser = later("InAppBrowser");
const LocalFileMenu = later("LocalFileMenu");
const FilePreviewDialog = later("FilePreviewDialog");

export interface LinkTargetsProps {
  links: ConversationLinks;
  browser: InAppBrowserState;
  isMobile: boolean;
  cwd: string;
  sessionPaths: readonly string[];
}

export function LinkTargets({ links, browser, isMobile, cwd, sessionPaths }: LinkTargetsProps) {
  const [filePreview, setFilePreview] = useState<{ preview: LocalFilePreview; sourcePath: string } | null>(null);
  return (
    <>
      {links.externalUrl && (
        <ExternalLinkMenu
          url={links.externalUrl}
          onClose={links.closeExternal}
          onOpenInApp={isMobile ? browser.openAt : undefined}
        />
      )}
      {browser.open && isMobile && (
        <InAppBrowser url={browser.url} isMobile={isMobile} onClose={browser.close} onUrlChange={browser.remember} />
      )}
      {links.localPath && (
        <LocalFileMenu
          path={links.localPath}
          cwd={cwd}
          sessionPaths={sessionPaths}
          onPreview={(preview, sourcePath) => setFilePreview({ preview, sourcePath })}
          onClose={links.closeLocal}
        />
      )}
      {filePreview && (
        <FilePreviewDialog
          preview={filePreview.preview}
          sourcePath={filePreview.sourcePath}
          onClose={() => setFilePreview(null)}
        />
      )}
    </>
  );
}
