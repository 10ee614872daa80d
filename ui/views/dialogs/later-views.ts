// The views the first screen never draws: menus, viewers and dialogs that
// open on a person's request. They come with the dialogs' chunk (PageDialogs
// hands them on), read once the first screen is up; see common/later.tsx.

export { ForkDialog } from "../composer/ForkDialog";
export { InAppBrowser } from "../conversation/InAppBrowser";
export { ExternalLinkMenu, LocalFileMenu } from "../conversation/LinkMenus";
export { FilePreviewDialog, ImagePreviewDialog } from "../conversation/previews";
export { ShareDialog } from "../share/ShareDialog";
export { DeleteThreadDialog } from "../tasks/DeleteThreadDialog";
export { NewSessionForm } from "../tasks/NewSessionForm";
export { ThreadContextMenu } from "../tasks/ThreadContextMenu";
