// The screens past New Analysis. Each is a script of its own, so the page's first
// script holds only the frame and New Analysis; the others are fetched as soon as
// the first screen is drawn, and a screen asked for before then loads on its own.
import { createElement, lazy, useState, type ComponentType } from 'react';

type Screen = ComponentType<object>;

const LOADERS = {
  progress: () => import('../screens/Progress').then((m) => m.ProgressPage),
  history: () => import('../screens/History').then((m) => m.HistoryPage),
  scheduled: () => import('../screens/Scheduled').then((m) => m.ScheduledPage),
  article: () => import('../screens/Article').then((m) => m.ArticlePage),
  models: () => import('../screens/Models').then((m) => m.ModelsPage),
  settings: () => import('../screens/Settings').then((m) => m.SettingsPage),
  setup: () => import('../screens/Setup').then((m) => m.SetupWizard),
} satisfies Record<string, () => Promise<ComponentType>>;

type Name = keyof typeof LOADERS;

const fetched = new Map<Name, Promise<Screen>>();
const ready = new Map<Name, Screen>();

function fetchScreen(name: Name): Promise<Screen> {
  let p = fetched.get(name);
  if (p === undefined) {
    p = LOADERS[name]().then((c) => {
      ready.set(name, c as Screen);
      return c as Screen;
    });
    // A failed fetch is tried again the next time the screen is asked for.
    p.catch(() => fetched.delete(name));
    fetched.set(name, p);
  }
  return p;
}

// A screen whose script is already here draws at once, like any other component;
// otherwise it waits for its script. Which of the two is chosen once per showing,
// so that the screen keeps its state while it stays on.
function screen(name: Name): Screen {
  const Waiting = lazy(() => fetchScreen(name).then((c) => ({ default: c })));
  return function Screen(props) {
    const [Here] = useState(() => ready.get(name));
    return Here ? createElement(Here, props) : createElement(Waiting, props);
  };
}

export const SCREENS = Object.fromEntries(Object.keys(LOADERS).map((name) => [name, screen(name as Name)])) as Record<Name, Screen>;

// Fetches every screen's script once the first screen has been drawn; gives the
// function that stops it when that has not happened yet.
export function preloadScreens(): () => void {
  let timer: ReturnType<typeof setTimeout> | undefined;
  const frame = requestAnimationFrame(() => {
    timer = setTimeout(() => {
      for (const name of Object.keys(LOADERS) as Name[]) fetchScreen(name).catch(() => {});
    }, 0);
  });
  return () => {
    cancelAnimationFrame(frame);
    clearTimeout(timer);
  };
}
