// The first screen's reads, sent by the page's first small script while the main
// script is still being fetched and compiled, so that their answers are waiting
// when the data layer asks. Each answer is handed out once, to the first fetch of
// its query; every later fetch asks the native side again.
import { commandBindings } from './generated/commands';
import { inShell } from './ipc';

const SENDERS = {
  app_info: () => commandBindings.appInfo(),
  setup_complete: () => commandBindings.getSetting('setup_complete'),
  list_jobs: () => commandBindings.listJobs(),
  get_ai_settings: () => commandBindings.getAiSettings(),
  defaults: () => commandBindings.getSetting('defaults'),
  list_brand_voices: () => commandBindings.listBrandVoices(),
  list_local_models: () => commandBindings.listLocalModels(),
};

export type FirstRead = keyof typeof SENDERS;
type Answer<K extends FirstRead> = ReturnType<(typeof SENDERS)[K]>;

const sent = new Map<FirstRead, Promise<unknown>>();

export function sendFirstReads(): void {
  if (!inShell()) return;
  for (const name of Object.keys(SENDERS) as FirstRead[]) {
    const answer = SENDERS[name]();
    // A failure is seen by the query that takes it; until then it is no unhandled rejection.
    answer.catch(() => undefined);
    sent.set(name, answer);
  }
}

// The answer sent early, the first time; afterwards a new call.
export function firstRead<K extends FirstRead>(name: K): Answer<K> {
  const early = sent.get(name);
  if (early === undefined) return SENDERS[name]() as Answer<K>;
  sent.delete(name);
  return early as Answer<K>;
}
