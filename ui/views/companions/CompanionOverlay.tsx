// The enabled companions floating over the desktop window: each shows the
// mood of the open conversation, speaks when it calls for attention,
// celebrates a finished turn, answers a click, and now and then two greet
// each other. The group can be dragged anywhere; its place is remembered.

import {
  useCallback,
  useEffect,
  useLayoutEffect,
  useRef,
  useState,
  type CSSProperties,
  type MouseEvent,
  type PointerEvent,
} from "react";

import {
  CELEBRATION_BUBBLE,
  DRAG_THRESHOLD,
  MOOD_BUBBLES,
  clampPosition,
  companionMood,
  companionOffset,
  companionPicture,
  greetingBubble,
  greetingChance,
  greetingPartner,
  groupSize,
  parseStoredPosition,
  type CompanionMood,
  type Point,
} from "../../lib/companions";
import type { CompanionView } from "../../state/records";
import { STORAGE_KEYS } from "../../state/settings-store";
import { useCompanionFeature } from "./companion-feature";

const BUBBLE_MS = 2600;
const ALERT_BUBBLE_MS = 4500;
const REACTION_MS = 900;
const CELEBRATION_MS = 2200;
const GREETING_MS = 2800;

interface Greeting {
  nonce: number;
  first: string;
  second: string;
}

function readPosition(): Point | null {
  try {
    return parseStoredPosition(window.localStorage.getItem(STORAGE_KEYS.companionPosition));
  } catch {
    return null;
  }
}

function storePosition(position: Point) {
  try {
    window.localStorage.setItem(STORAGE_KEYS.companionPosition, JSON.stringify(position));
  } catch {
    // Storage may be full or refused; the group then starts at its default place.
  }
}

const windowSize = () => ({ width: window.innerWidth, height: window.innerHeight });

/** The page root's holder: shows the group when companions are enabled on the desktop. */
export function FloatingCompanions({ statusType, needsAttention }: { statusType?: string; needsAttention: boolean }) {
  const { companions, isMobile } = useCompanionFeature();
  const enabled = companions.filter((c) => c.enabled);
  if (isMobile || enabled.length === 0) return null;
  return <CompanionOverlay companions={enabled} mood={companionMood(statusType, needsAttention)} />;
}

interface DragRecord {
  pointerId: number;
  startX: number;
  startY: number;
  originX: number;
  originY: number;
  moved: boolean;
}

/** Where the group stands: remembered, and pulled back inside at mount and on every resize. */
function useRememberedPlace(count: number) {
  const [position, setPosition] = useState<Point | null>(readPosition);
  const positionRef = useRef(position);
  const place = useCallback((next: Point | null) => {
    positionRef.current = next;
    setPosition(next);
  }, []);
  useLayoutEffect(() => {
    const reclamp = () => {
      const current = positionRef.current;
      if (!current) return;
      const clamped = clampPosition(current, groupSize(count), windowSize());
      place(clamped);
      storePosition(clamped);
    };
    reclamp();
    window.addEventListener("resize", reclamp);
    return () => window.removeEventListener("resize", reclamp);
  }, [count, place]);
  return { position, positionRef, place };
}

/** The part the companion at `index` plays in the shown greeting; null when it takes none. */
function greetingRoleOf(greeting: Greeting | null, companions: CompanionView[], index: number): GreetingRole | null {
  const id = companions[index].id;
  if (!greeting || (greeting.first !== id && greeting.second !== id)) return null;
  const first = greeting.first === id;
  const partnerId = first ? greeting.second : greeting.first;
  const partnerIndex = companions.findIndex((c) => c.id === partnerId);
  return {
    nonce: greeting.nonce,
    first,
    partnerName: companions[partnerIndex]?.name ?? "",
    toward: partnerIndex > index ? "left" : "right",
  };
}

export function CompanionOverlay({ companions, mood }: { companions: CompanionView[]; mood: CompanionMood }) {
  const count = companions.length;
  const size = groupSize(count);
  const [greeting, setGreeting] = useState<Greeting | null>(null);
  const [dragging, setDragging] = useState(false);
  const group = useRef<HTMLDivElement>(null);
  const drag = useRef<DragRecord | null>(null);
  const swallowClick = useRef(false);
  const greetingActive = useRef(false);
  const nextGreetingAt = useRef(0);
  const greetingTimer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);

  const { position, positionRef, place } = useRememberedPlace(count);

  const endGreeting = useCallback(() => {
    clearTimeout(greetingTimer.current);
    greetingActive.current = false;
    setGreeting(null);
  }, []);

  useEffect(() => () => clearTimeout(greetingTimer.current), []);
  // With fewer than two companions (or a partner gone) a greeting ends at once.
  const shownGreeting =
    greeting && count >= 2 && [greeting.first, greeting.second].every((id) => companions.some((c) => c.id === id))
      ? greeting
      : null;

  const startGreeting = useCallback(
    (id?: string) => {
      if (count < 2) return false;
      const index = id === undefined ? Math.floor(Math.random() * count) : companions.findIndex((c) => c.id === id);
      if (index < 0) return false;
      const partner = greetingPartner(index, count, Math.random());
      const now = Date.now();
      setGreeting({ nonce: now, first: companions[index].id, second: companions[partner].id });
      greetingActive.current = true;
      nextGreetingAt.current = now + 8000 + Math.round(Math.random() * 7000);
      clearTimeout(greetingTimer.current);
      greetingTimer.current = setTimeout(endGreeting, GREETING_MS);
      return true;
    },
    [companions, count, endGreeting],
  );

  const offerGreeting = useCallback(
    (id: string) => {
      if (mood !== "idle" || count < 2 || greetingActive.current || drag.current) return;
      if (Date.now() < nextGreetingAt.current || Math.random() >= greetingChance(count)) return;
      startGreeting(id);
    },
    [count, mood, startGreeting],
  );

  function pointerDown(event: PointerEvent<HTMLDivElement>) {
    if (!event.isPrimary || event.button !== 0) return;
    const rect = group.current?.getBoundingClientRect();
    drag.current = {
      pointerId: event.pointerId,
      startX: event.clientX,
      startY: event.clientY,
      originX: rect?.left ?? 0,
      originY: rect?.top ?? 0,
      moved: false,
    };
    event.currentTarget.setPointerCapture?.(event.pointerId);
    setDragging(true);
    swallowClick.current = false;
  }

  function pointerMove(event: PointerEvent<HTMLDivElement>) {
    const record = drag.current;
    if (!record || record.pointerId !== event.pointerId) return;
    const dx = event.clientX - record.startX;
    const dy = event.clientY - record.startY;
    if (!record.moved && Math.hypot(dx, dy) < DRAG_THRESHOLD) return;
    record.moved = true;
    event.preventDefault();
    place(clampPosition({ x: record.originX + dx, y: record.originY + dy }, size, windowSize()));
  }

  function pointerEnd(event: PointerEvent<HTMLDivElement>) {
    const record = drag.current;
    if (!record || record.pointerId !== event.pointerId) return;
    event.currentTarget.releasePointerCapture?.(event.pointerId);
    swallowClick.current = record.moved;
    drag.current = null;
    setDragging(false);
    if (record.moved && positionRef.current) storePosition(positionRef.current);
  }

  function clickCapture(event: MouseEvent<HTMLDivElement>) {
    // A drag never counts as a click on the companion under the pointer.
    if (!swallowClick.current) return;
    swallowClick.current = false;
    event.stopPropagation();
  }

  const style: CSSProperties = { width: size.width, height: size.height };
  if (position) Object.assign(style, { left: position.x, top: position.y, right: "auto", bottom: "auto" });

  return (
    <div
      ref={group}
      className={dragging ? "floating-companion-group is-dragging" : "floating-companion-group"}
      aria-label={`${count} 个桌面陪伴角色`}
      style={style}
      onPointerDown={pointerDown}
      onPointerMove={pointerMove}
      onPointerUp={pointerEnd}
      onPointerCancel={pointerEnd}
      onClickCapture={clickCapture}
    >
      {companions.map((companion, index) => {
        const role = greetingRoleOf(shownGreeting, companions, index);
        return (
          <FloatingCompanion
            key={companion.id}
            companion={companion}
            index={index}
            mood={mood}
            greeting={role}
            takeClick={() => startGreeting(companion.id)}
            onCycle={() => offerGreeting(companion.id)}
          />
        );
      })}
    </div>
  );
}

interface GreetingRole {
  nonce: number;
  first: boolean;
  partnerName: string;
  toward: "left" | "right";
}

interface FloatingCompanionProps {
  companion: CompanionView;
  index: number;
  mood: CompanionMood;
  greeting: GreetingRole | null;
  /** The group may take a click for a greeting; true when it did. */
  takeClick(): boolean;
  /** One cycle of the picture's animation ended while the companion was idle. */
  onCycle(): void;
}

function FloatingCompanion({ companion, index, mood, greeting, takeClick, onCycle }: FloatingCompanionProps) {
  const alerting = mood === "attention" || mood === "error";
  const [reacting, setReacting] = useState(false);
  const [celebrating, setCelebrating] = useState(false);
  const [bubble, setBubble] = useState(alerting);
  // Orders for the timers that end a bubble (ms 0: hide now) and a
  // celebration; a new order cancels the one before.
  const [bubbleOrder, setBubbleOrder] = useState({ seq: 0, ms: alerting ? ALERT_BUBBLE_MS : 0 });
  const [celebrationOrder, setCelebrationOrder] = useState(0);
  const [seenMood, setSeenMood] = useState(mood);
  const [seenGreeting, setSeenGreeting] = useState<number | undefined>(undefined);
  const timers = useRef<Record<"reaction" | "bubble" | "celebration", ReturnType<typeof setTimeout> | undefined>>({
    reaction: undefined,
    bubble: undefined,
    celebration: undefined,
  });

  const showBubble = (ms: number) => {
    setBubble(true);
    setBubbleOrder((order) => ({ seq: order.seq + 1, ms }));
  };

  // Changes of the mood and new greetings are taken while rendering (React's
  // pattern for state that follows a prop); the timers start in effects.
  if (mood !== seenMood) {
    setSeenMood(mood);
    if (alerting) {
      showBubble(ALERT_BUBBLE_MS);
    } else if (seenMood === "working" && mood === "idle") {
      setCelebrating(true);
      setCelebrationOrder((seq) => seq + 1);
      showBubble(BUBBLE_MS);
    }
  }
  if (greeting && greeting.nonce !== seenGreeting) {
    setSeenGreeting(greeting.nonce);
    setReacting(false);
    if (greeting.first) {
      showBubble(BUBBLE_MS);
    } else {
      setBubble(false);
      setBubbleOrder((order) => ({ seq: order.seq + 1, ms: 0 }));
    }
  }

  useEffect(() => {
    const all = timers.current;
    clearTimeout(all.bubble);
    if (bubbleOrder.ms > 0) all.bubble = setTimeout(() => setBubble(false), bubbleOrder.ms);
  }, [bubbleOrder]);
  useEffect(() => {
    if (celebrationOrder === 0) return;
    const all = timers.current;
    clearTimeout(all.celebration);
    all.celebration = setTimeout(() => setCelebrating(false), CELEBRATION_MS);
  }, [celebrationOrder]);
  useEffect(() => {
    const all = timers.current;
    return () => Object.values(all).forEach((timer) => clearTimeout(timer));
  }, []);

  function click() {
    if (takeClick()) return;
    setReacting(false);
    // Set again on the next frame, so that the reaction's animation restarts.
    requestAnimationFrame(() => setReacting(true));
    clearTimeout(timers.current.reaction);
    timers.current.reaction = setTimeout(() => setReacting(false), REACTION_MS);
    showBubble(BUBBLE_MS);
  }

  const greetingNow = greeting !== null;
  const state = celebrating || greetingNow ? "success" : mood;
  const picture = companionPicture(companion, reacting || celebrating || greetingNow ? "success" : mood);
  const { right, bottom } = companionOffset(index);
  let className = `floating-companion is-${state}`;
  if (reacting) className += " is-reacting";
  if (greeting) className += ` is-group-interacting is-toward-${greeting.toward}`;
  const text = greeting?.first
    ? greetingBubble(greeting.partnerName)
    : celebrating
      ? CELEBRATION_BUBBLE
      : MOOD_BUBBLES[mood];
  const style = { "--companion-right": `${right}px`, "--companion-bottom": `${bottom}px` } as CSSProperties;

  return (
    <div className={className} style={style}>
      {bubble && (
        <div className="floating-companion-bubble" role="status">
          {text}
        </div>
      )}
      <button
        type="button"
        title={`${companion.name} · 点击互动`}
        aria-label={`和 ${companion.name} 互动`}
        onClick={click}
      >
        <span className="floating-companion-shadow" />
        <img
          src={picture}
          alt={companion.name}
          draggable={false}
          onAnimationIteration={() => {
            if (!reacting && !celebrating && !greetingNow) onCycle();
          }}
        />
      </button>
    </div>
  );
}
