// The agent's default picture beside its answers.

import avatarUrl from "../assets/quellmar-yellow-duck-avatar.png";

export const defaultAvatarUrl = avatarUrl;
