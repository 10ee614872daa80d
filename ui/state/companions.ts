// The companion characters as the desktop stores them: each action answers
// with the list (or the companion) the desktop holds afterwards.

export {
  companionDelete as deleteCompanion,
  companionGenerate as generateCompanion,
  companionList as listCompanions,
  companionSetEnabled as setCompanionEnabled,
} from "../native/commands";
