// The line icons of the companion views, from the page's icon set.

import { Check, ImagePlus, LoaderCircle, Plus, RotateCcw, Sparkles, Trash2, UserRound, X } from "lucide-react";

export const PlusIcon = () => <Plus size={16} aria-hidden="true" />;
export const CheckIcon = () => <Check size={16} aria-hidden="true" />;
export const CloseIcon = () => <X size={16} aria-hidden="true" />;
export const SparklesIcon = () => <Sparkles size={16} aria-hidden="true" />;
export const PersonIcon = () => <UserRound size={16} aria-hidden="true" />;
export const ImagePlusIcon = () => <ImagePlus size={16} aria-hidden="true" />;
export const TrashIcon = () => <Trash2 size={16} aria-hidden="true" />;
export const RotateIcon = () => <RotateCcw size={16} aria-hidden="true" />;
export const Spinner = () => <LoaderCircle className="spin" size={16} aria-hidden="true" />;
