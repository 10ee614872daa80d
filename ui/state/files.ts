// Files of the machine the page reaches: pictures and documents picked and
// staged for a prompt, and local files read for a preview.

export { providerPickAndStageAttachments as pickAndStageAttachments } from "../native/commands";
export { providerReadFile as readLocalFileRecord } from "../native/commands";
