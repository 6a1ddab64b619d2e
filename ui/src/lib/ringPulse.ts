// The ring that pulses behind a lit dot: it grows to 1.28 times its size while fading from half
// opacity to nothing, every 2.6 s, along cubic-bezier(0.2, 0.6, 0.3, 1).
//
// It is moved from here rather than by a CSS animation: WebKit redraws the page at the display's
// rate for as long as any CSS animation runs, even one whose steps hold still, and where it draws
// without a GPU that cost most of a core for an 8 px ring. Here the ring takes six steps per
// pulse, each a fifth of the way further along the curve (so the steps come often while the ring
// moves fast and rarely once it has faded), every ring on screen on the same beat, from one timer
// that runs only while a ring is shown and the page is visible. Each step is a redraw of the area
// between the rings on screen, which software drawing pays for in full, so twice as many steps
// cost twice as much.

const PERIOD_MS = 2600;
const GROWTH = 0.28;
const START_OPACITY = 0.5;

// When each step starts, as a share of the period, and how far along the curve it is.
const STEPS: ReadonlyArray<readonly [start: number, way: number]> = [
  [0, 0],
  [0.067, 0.2],
  [0.138, 0.4],
  [0.231, 0.6],
  [0.38, 0.8],
  [0.707, 0.97],
];

const rings = new Set<HTMLElement>();
let timer: number | undefined;
let step = 0;

function reducedMotion(): boolean {
  return typeof window.matchMedia === "function" && window.matchMedia("(prefers-reduced-motion: reduce)").matches;
}

function place(ring: HTMLElement): void {
  // Reduced motion ends every animation at once: the ring stays at its end, faded out.
  const way = reducedMotion() ? 1 : STEPS[step][1];
  ring.style.transform = `scale(${Number((1 + GROWTH * way).toFixed(4))})`;
  ring.style.opacity = String(Number((START_OPACITY * (1 - way)).toFixed(4)));
}

function beat(): void {
  window.clearTimeout(timer);
  timer = undefined;
  if (rings.size === 0 || document.visibilityState === "hidden" || reducedMotion()) return;
  // The beat is the clock's, so that a ring shown later joins the others in step.
  const into = Date.now() % PERIOD_MS;
  let current = 0;
  while (current + 1 < STEPS.length && STEPS[current + 1][0] * PERIOD_MS <= into) current += 1;
  if (current !== step) {
    step = current;
    for (const ring of rings) place(ring);
  }
  const next = current + 1 < STEPS.length ? STEPS[current + 1][0] * PERIOD_MS : PERIOD_MS;
  timer = window.setTimeout(beat, Math.max(1, Math.ceil(next - into)));
}

let followsVisibility = false;

/** A ref callback that makes the element the pulsing ring, for as long as it is mounted. */
export function ringPulse(ring: HTMLElement | null): (() => void) | undefined {
  if (!ring) return undefined;
  if (!followsVisibility) {
    followsVisibility = true;
    document.addEventListener("visibilitychange", beat);
  }
  rings.add(ring);
  beat();
  place(ring);
  return () => {
    rings.delete(ring);
    if (rings.size === 0) beat();
  };
}
