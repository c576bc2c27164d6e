// The data layer: one shared query cache over the command bindings. Reads are
// keyed cached queries; writes put each command's returned record straight
// back into the cache; the job events keep the job list and the open job
// current, so nothing polls jobs.
import { QueryClient, useMutation, useQuery, useQueryClient } from '@tanstack/react-query';
import { commandBindings, eventBindings, type CommandResult } from './bindings';
import { firstRead } from './firstReads';
import { inShell, isAppError, type AppError, type CommandError, type UnlistenFn } from './ipc';
import type {
  AiMode,
  AiSettingsView,
  BrandVoice,
  BrandVoices,
  FrameDensity,
  Job,
  LocalModels,
  ModelRole,
  NewJob,
  ProviderConfig,
  PdfSaved,
  ExportTarget,
  WebsiteConfig,
  SocialPlatform,
} from './types';

// What the data layer throws for a failed command; the message is the one to show.
export class CommandFailure extends Error {
  readonly error: AppError | CommandError;
  constructor(error: CommandError) {
    super(isAppError(error) ? error.message : typeof error === 'string' ? error : 'Something went wrong.');
    this.name = 'CommandFailure';
    this.error = error;
  }
}

export function unwrapResult<T>(result: CommandResult<T>): T {
  if (result.status === 'ok') return result.data;
  throw new CommandFailure(result.error);
}

// The line a screen shows for what a read or a write threw.
export function failureText(e: unknown, fallback = 'Something went wrong.'): string {
  if (e instanceof Error && e.message) return e.message;
  return fallback;
}

export function createQueryClient(): QueryClient {
  return new QueryClient({
    defaultOptions: {
      // Nothing goes stale by age, focus or mounting again; failures are not retried.
      queries: { staleTime: Infinity, retry: false, refetchOnWindowFocus: false, refetchOnReconnect: false },
      mutations: { retry: false },
    },
  });
}

export const keys = {
  jobs: ['jobs'] as const,
  job: (id: string) => ['job', id] as const,
  aiSettings: ['ai-settings'] as const,
  articleForJob: (jobId: string) => ['article-for-job', jobId] as const,
  projectDir: (jobId: string) => ['project-dir', jobId] as const,
  articleSeo: (jobId: string) => ['article-seo', jobId] as const,
  articleWarnings: (jobId: string) => ['article-warnings', jobId] as const,
  defaults: ['defaults'] as const,
  localModels: ['local-models'] as const,
  brandVoices: ['brand-voices'] as const,
  appInfo: ['app-info'] as const,
  setupComplete: ['setting', 'setup_complete'] as const,
  environment: ['environment'] as const,
  exportTargets: ['export-targets'] as const,
  scheduledPosts: ['scheduled-posts'] as const,
  providerChecks: ['setting', 'provider_checks'] as const,
};

// --- the new-analysis defaults ------------------------------------------------

export interface AnalysisDefaults {
  target_words: number;
  density: FrameDensity;
  ai_mode: AiMode;
  output_language: string;
  video_language: string;
}

export const DEFAULTS_FALLBACK: AnalysisDefaults = Object.freeze({
  target_words: 2500,
  density: 'medium',
  ai_mode: 'cloud',
  output_language: 'en',
  video_language: 'auto',
}) as AnalysisDefaults;

// The stored text read field by field; anything unreadable takes its fallback.
export function parseDefaults(text: string | null): AnalysisDefaults {
  let stored: unknown = {};
  if (text !== null) {
    try {
      stored = JSON.parse(text);
    } catch {
      stored = {};
    }
  }
  if (typeof stored !== 'object' || stored === null || Array.isArray(stored)) stored = {};
  const s = stored as Record<string, unknown>;
  const pick = <K extends keyof AnalysisDefaults>(k: K): AnalysisDefaults[K] =>
    s[k] !== undefined && s[k] !== null ? (s[k] as AnalysisDefaults[K]) : DEFAULTS_FALLBACK[k];
  return {
    target_words: pick('target_words'),
    density: pick('density'),
    ai_mode: pick('ai_mode'),
    output_language: pick('output_language'),
    video_language: pick('video_language'),
  };
}

// --- reads ----------------------------------------------------------------------

const jobsQuery = { queryKey: keys.jobs, queryFn: async () => unwrapResult(await firstRead('list_jobs')) };

export function useJobs() {
  return useQuery(jobsQuery);
}

export function useJob(id: string) {
  return useQuery({
    queryKey: keys.job(id),
    queryFn: async () => unwrapResult(await commandBindings.getJob(id)),
    enabled: id !== '',
  });
}

// --- the article screen's reads and exports ---------------------------------------

export function useArticleForJob(jobId: string) {
  return useQuery({
    queryKey: keys.articleForJob(jobId),
    queryFn: async () => unwrapResult(await commandBindings.getArticleForJob(jobId)),
    enabled: jobId !== '',
  });
}

export function useProjectDir(jobId: string) {
  return useQuery({
    queryKey: keys.projectDir(jobId),
    queryFn: async () => unwrapResult(await commandBindings.getProjectDir(jobId)),
    enabled: jobId !== '',
  });
}

export function useArticleSeo(jobId: string) {
  return useQuery({
    queryKey: keys.articleSeo(jobId),
    queryFn: async () => unwrapResult(await commandBindings.getArticleSeo(jobId)),
    enabled: jobId !== '',
  });
}

export function useArticleWarnings(jobId: string) {
  return useQuery({
    queryKey: keys.articleWarnings(jobId),
    queryFn: async () => unwrapResult(await commandBindings.getArticleWarnings(jobId)),
    enabled: jobId !== '',
  });
}

export async function exportArticleHtml(jobId: string, embedImages = false): Promise<string> {
  return unwrapResult(await commandBindings.exportArticleHtml(jobId, embedImages));
}

export async function exportImages(jobId: string): Promise<string | null> {
  return unwrapResult(await commandBindings.exportImages(jobId));
}

export async function exportPdf(jobId: string): Promise<PdfSaved | null> {
  return unwrapResult(await commandBindings.exportPdf(jobId));
}

export async function copyText(text: string): Promise<void> {
  unwrapResult(await commandBindings.copyToClipboard(text));
}

export function useGenerateSocialPost() {
  return useMutation({
    mutationFn: async (i: { jobId: string; platform: SocialPlatform }) =>
      unwrapResult(await commandBindings.generateSocialPost(i.jobId, i.platform)),
  });
}

const aiSettingsQuery = { queryKey: keys.aiSettings, queryFn: async () => unwrapResult(await firstRead('get_ai_settings')) };

export function useAiSettings() {
  return useQuery(aiSettingsQuery);
}

const defaultsQuery = {
  queryKey: keys.defaults,
  queryFn: async () => parseDefaults(unwrapResult(await firstRead('defaults'))),
};

export function useDefaults() {
  return useQuery(defaultsQuery);
}

// The stored record, read once if no screen has read it yet; the fallback when it cannot be read.
export async function currentDefaults(client: QueryClient): Promise<AnalysisDefaults> {
  try {
    return await client.ensureQueryData(defaultsQuery);
  } catch {
    return DEFAULTS_FALLBACK;
  }
}

const downloading = (models: LocalModels | undefined) => models?.models.some((m) => m.status === 'downloading') ?? false;

const localModelsQuery = { queryKey: keys.localModels, queryFn: async () => unwrapResult(await firstRead('list_local_models')) };

export function useLocalModels() {
  return useQuery({ ...localModelsQuery, refetchInterval: (q) => (downloading(q.state.data) ? 1000 : false) });
}

const brandVoicesQuery = { queryKey: keys.brandVoices, queryFn: async () => unwrapResult(await firstRead('list_brand_voices')) };

export function useBrandVoices() {
  return useQuery(brandVoicesQuery);
}

const appInfoQuery = { queryKey: keys.appInfo, queryFn: () => firstRead('app_info') };

export function useAppInfo() {
  return useQuery(appInfoQuery);
}

// Open only when the stored text is exactly "true"; outside the shell always open.
const setupCompleteQuery = {
  queryKey: keys.setupComplete,
  queryFn: async () => {
    if (!inShell()) return true;
    return unwrapResult(await firstRead('setup_complete')) === 'true';
  },
};

export function useSetupComplete() {
  return useQuery(setupCompleteQuery);
}

// The reads of the frame and of New Analysis, sent before the page first draws so
// that their answers are in the cache when it does. Resolves once all are settled,
// or after `waitMs` at the latest; a failed read is left for its screen to retry.
export async function prefetchFirstScreen(client: QueryClient, waitMs: number): Promise<void> {
  if (!inShell()) return;
  const reads: Promise<void>[] = [
    client.prefetchQuery(setupCompleteQuery),
    client.prefetchQuery(appInfoQuery),
    client.prefetchQuery(jobsQuery),
    client.prefetchQuery(aiSettingsQuery),
    client.prefetchQuery(defaultsQuery),
    client.prefetchQuery(brandVoicesQuery),
    client.prefetchQuery(localModelsQuery),
  ];
  let timer: ReturnType<typeof setTimeout> | undefined;
  const late = new Promise<void>((resolve) => (timer = setTimeout(resolve, waitMs)));
  await Promise.race([Promise.all(reads), late]);
  clearTimeout(timer);
}

// Outside the shell: a fixed sample in which every program is healthy.
const PREVIEW_ENVIRONMENT = {
  os: 'linux',
  arch: 'x86_64',
  data_dir: '~/.local/share/clipwren',
  disk: { path: '/', free_bytes: 100e9, total_bytes: 500e9 },
  sidecars: (['yt_dlp', 'ffmpeg', 'ffprobe', 'whisper_server', 'llama_server'] as const).map((sidecar) => ({
    sidecar,
    path: null,
    health: { state: 'ok' as const, version: 'preview' },
  })),
  pipeline_ready: true,
  problems: [],
};

export function useEnvironment() {
  return useQuery({
    queryKey: keys.environment,
    queryFn: async () => (inShell() ? unwrapResult(await commandBindings.checkEnvironment()) : PREVIEW_ENVIRONMENT),
    staleTime: 0,
    refetchOnMount: 'always',
  });
}

// --- writes ---------------------------------------------------------------------

const byNewest = (a: Job, b: Job) => b.created_at - a.created_at;

// Puts a job a command returned into the cache, first in the list, newest first.
export function storeJob(client: QueryClient, job: Job) {
  client.setQueryData(keys.job(job.id), job);
  client.setQueryData<Job[]>(keys.jobs, (list) =>
    list === undefined ? undefined : [job, ...list.filter((j) => j.id !== job.id)].sort(byNewest),
  );
}

// Status events each job has had on this page. A reply or read that began
// before the latest of them may hold the status that event replaced, so it is
// not stored: the refetch the event started brings the job as it now is.
const statusEvents = new Map<string, number>();
export const statusEventsSeen = (id: string) => statusEvents.get(id) ?? 0;

// A job the worker picks up at once can change, and announce it, before the
// reply that queued or steered it arrives; that reply would then put an old
// status back over the news. The reply is stored only when no status event
// came while it was under way or the cache holds nothing of the job (an event
// patches only a job it has), and one read of the job after it settles it,
// again only when no event overtook that read.
export async function settleJobReply(client: QueryClient, job: Job, eventsAtCall: number) {
  const cached =
    client.getQueryData<Job>(keys.job(job.id)) !== undefined ||
    (client.getQueryData<Job[]>(keys.jobs)?.some((j) => j.id === job.id) ?? false);
  if (!cached || statusEventsSeen(job.id) === eventsAtCall) storeJob(client, job);
  const eventsAtRead = statusEventsSeen(job.id);
  try {
    const fresh = await commandBindings.getJob(job.id);
    if (fresh.status === 'ok' && statusEventsSeen(job.id) === eventsAtRead) storeJob(client, fresh.data);
  } catch {
    // The events still follow the job.
  }
}

// A pause or cancel of a running job answers with the job as it still runs, and
// the worker's own change can come first: every steering reply is settled by a read.
function jobMutation(run: (id: string) => Promise<CommandResult<Job>>) {
  return () => {
    const client = useQueryClient();
    return useMutation({
      onMutate: (id: string) => ({ eventsAtCall: statusEventsSeen(id) }),
      mutationFn: async (id: string) => unwrapResult(await run(id)),
      onSuccess: (job, _id, asked) => settleJobReply(client, job, asked?.eventsAtCall ?? 0),
    });
  };
}

export const useCancelJob = jobMutation((id) => commandBindings.cancelJob(id));
export const useRetryJob = jobMutation((id) => commandBindings.retryJob(id));
export const usePauseJob = jobMutation((id) => commandBindings.pauseJob(id));
export const useResumeJob = jobMutation((id) => commandBindings.resumeJob(id));

export function useCreateJob() {
  const client = useQueryClient();
  return useMutation({
    mutationFn: async (input: NewJob) => unwrapResult(await commandBindings.createJob(input)),
    // A new job has had no events before the call.
    onSuccess: (job) => void settleJobReply(client, job, 0),
  });
}

export function useDeleteJob() {
  const client = useQueryClient();
  return useMutation({
    mutationFn: async (id: string) => unwrapResult(await commandBindings.deleteJob(id)),
    onSuccess: (_, id) => {
      client.removeQueries({ queryKey: keys.job(id), exact: true });
      client.setQueryData<Job[]>(keys.jobs, (list) => list?.filter((j) => j.id !== id));
    },
  });
}

function aiSettingsMutation<I>(run: (input: I) => Promise<CommandResult<AiSettingsView>>) {
  return () => {
    const client = useQueryClient();
    return useMutation({
      mutationFn: async (input: I) => unwrapResult(await run(input)),
      onSuccess: (view) => client.setQueryData(keys.aiSettings, view),
    });
  };
}

export const useSaveProvider = aiSettingsMutation((i: { config: ProviderConfig; apiKey: string | null }) =>
  commandBindings.saveProvider(i.config, i.apiKey),
);
export const useRemoveProvider = aiSettingsMutation((id: string) => commandBindings.removeProvider(id));
export const useSetDefaultCloudProvider = aiSettingsMutation((id: string | null) =>
  commandBindings.setDefaultCloudProvider(id),
);

// Per provider id, whether its key and model last passed "Load models"; a provider
// never tested is absent. Kept under the settings key "provider_checks".
export type ProviderChecks = Record<string, 'ok' | 'failed'>;

function parseChecks(text: string | null): ProviderChecks {
  try {
    const v: unknown = text === null ? {} : JSON.parse(text);
    if (typeof v !== 'object' || v === null || Array.isArray(v)) return {};
    return Object.fromEntries(Object.entries(v).filter(([, x]) => x === 'ok' || x === 'failed')) as ProviderChecks;
  } catch {
    return {};
  }
}

export function useProviderChecks() {
  return useQuery({
    queryKey: keys.providerChecks,
    queryFn: async () => (inShell() ? parseChecks(unwrapResult(await commandBindings.getSetting('provider_checks'))) : {}),
  });
}

// A stored provider is verified only once a connection test passed for it.
export function providerVerified(checks: ProviderChecks | undefined, id: string): boolean {
  return checks?.[id] === 'ok';
}

async function storeProviderCheck(client: QueryClient, id: string, outcome: 'ok' | 'failed' | null) {
  try {
    const current = parseChecks(unwrapResult(await commandBindings.getSetting('provider_checks')));
    if (outcome === null) delete current[id];
    else current[id] = outcome;
    unwrapResult(await commandBindings.setSetting('provider_checks', JSON.stringify(current)));
    client.setQueryData(keys.providerChecks, current);
  } catch {
    // The badge stays as it was; the next test writes it again.
  }
}

export function useTestProvider() {
  const client = useQueryClient();
  return useMutation({
    mutationFn: async (i: { config: ProviderConfig; apiKey: string | null }) =>
      unwrapResult(await commandBindings.testProvider(i.config, i.apiKey)),
    onSuccess: (test, i) => void storeProviderCheck(client, i.config.id, test.ok ? 'ok' : 'failed'),
    onError: (_, i) => void storeProviderCheck(client, i.config.id, 'failed'),
  });
}

// Saving a key that no test has passed, or removing the provider, forgets its check.
export function forgetProviderCheck(client: QueryClient, id: string) {
  return storeProviderCheck(client, id, null);
}

function localModelMutation<I>(run: (input: I) => Promise<CommandResult<null>>) {
  return () => {
    const client = useQueryClient();
    return useMutation({
      mutationFn: async (input: I) => unwrapResult(await run(input)),
      onSettled: () => client.invalidateQueries({ queryKey: keys.localModels }),
    });
  };
}

// The downloads a mode that runs models on this computer needs; nothing for the cloud.
export async function installRecommendedModels(client: QueryClient, mode: AiMode): Promise<void> {
  if (mode === 'cloud' || !inShell()) return;
  try {
    unwrapResult(await commandBindings.installRecommendedModels(mode));
  } finally {
    void client.invalidateQueries({ queryKey: keys.localModels });
  }
}

export const useDownloadLocalModel = localModelMutation((id: string) => commandBindings.downloadLocalModel(id));
export const useCancelLocalModelDownload = localModelMutation((id: string) =>
  commandBindings.cancelLocalModelDownload(id),
);
export const useDeleteLocalModel = localModelMutation((id: string) => commandBindings.deleteLocalModel(id));
export const useSelectLocalModel = localModelMutation((i: { role: ModelRole; id: string | null }) =>
  commandBindings.selectLocalModel(i.role, i.id),
);

function brandVoiceMutation<I>(run: (input: I) => Promise<CommandResult<BrandVoices>>) {
  return () => {
    const client = useQueryClient();
    return useMutation({
      mutationFn: async (input: I) => unwrapResult(await run(input)),
      onSuccess: (voices) => client.setQueryData(keys.brandVoices, voices),
    });
  };
}

export const useSaveBrandVoice = brandVoiceMutation((voice: BrandVoice) => commandBindings.saveBrandVoice(voice));
export const useDeleteBrandVoice = brandVoiceMutation((id: string) => commandBindings.deleteBrandVoice(id));
export const useSetDefaultBrandVoice = brandVoiceMutation((id: string | null) =>
  commandBindings.setDefaultBrandVoice(id),
);

// Stores the whole record and puts it into the cache without a new read.
export async function saveDefaults(client: QueryClient, record: AnalysisDefaults): Promise<void> {
  unwrapResult(await commandBindings.setSetting('defaults', JSON.stringify(record)));
  client.setQueryData(keys.defaults, record);
}

export function useSaveDefaults() {
  const client = useQueryClient();
  return useMutation({ mutationFn: (record: AnalysisDefaults) => saveDefaults(client, record) });
}

// Each key in order; the first failure stops it. Storing setup_complete opens
// the setup gate without a new read.
export async function saveSettings(client: QueryClient, record: Record<string, unknown>): Promise<void> {
  for (const [key, value] of Object.entries(record)) {
    unwrapResult(await commandBindings.setSetting(key, JSON.stringify(value)));
  }
  if ('setup_complete' in record) client.setQueryData(keys.setupComplete, record.setup_complete === true);
}

// --- publishing -----------------------------------------------------------------

// Read again each time a screen that shows the sites mounts.
export function useExportTargets() {
  return useQuery({
    queryKey: keys.exportTargets,
    queryFn: async () => unwrapResult(await commandBindings.listExportTargets()),
    refetchOnMount: 'always',
  });
}

// The one read besides the model list that polls: every 30 s while shown.
export function useScheduledPosts() {
  return useQuery({
    queryKey: keys.scheduledPosts,
    queryFn: async () => unwrapResult(await commandBindings.listScheduledPosts()),
    refetchOnMount: 'always',
    refetchInterval: 30_000,
  });
}

function exportTargetMutation<I>(run: (input: I) => Promise<CommandResult<ExportTarget[]>>) {
  return () => {
    const client = useQueryClient();
    return useMutation({
      mutationFn: async (input: I) => unwrapResult(await run(input)),
      onSuccess: (list) => client.setQueryData(keys.exportTargets, list),
    });
  };
}

type Secret = string | null;
export const useSaveWordpressTarget = exportTargetMutation(
  (i: { id: string | null; name: string; baseUrl: string; username: string; appPassword: Secret }) =>
    commandBindings.saveWordpressTarget(i.id, i.name, i.baseUrl, i.username, i.appPassword),
);
export const useSaveWebsiteTarget = exportTargetMutation(
  (i: { id: string | null; name: string; config: WebsiteConfig; secret: Secret }) =>
    commandBindings.saveWebsiteTarget(i.id, i.name, i.config, i.secret),
);
export const useRemoveExportTarget = exportTargetMutation((id: string) => commandBindings.removeExportTarget(id));

// Commands whose results only the screen that called them shows.
function plainMutation<I, O>(run: (input: I) => Promise<CommandResult<O>>) {
  return () => useMutation({ mutationFn: async (input: I) => unwrapResult(await run(input)) });
}

export const useTestWordpressTarget = plainMutation(
  (i: { id: string | null; baseUrl: string; username: string; appPassword: Secret }) =>
    commandBindings.testWordpressTarget(i.id, i.baseUrl, i.username, i.appPassword),
);
export const useTestWebsiteTarget = plainMutation((i: { id: string | null; config: WebsiteConfig; secret: Secret }) =>
  commandBindings.testWebsiteTarget(i.id, i.config, i.secret),
);
type PublishInput = { jobId: string; targetId: string; status: string };
export const usePublishToWordpress = plainMutation((i: PublishInput) =>
  commandBindings.publishToWordpress(i.jobId, i.targetId, i.status),
);
export const usePublishToWebsite = plainMutation((i: PublishInput & { confirm?: boolean }) =>
  commandBindings.publishToWebsite(i.jobId, i.targetId, i.status, i.confirm ?? null),
);
export const useExportMarkdownFiles = plainMutation((jobId: string) => commandBindings.exportMarkdownFiles(jobId));

// Every scheduled-post change reads the list again, whether it worked or not.
function scheduledMutation<I, O>(run: (input: I) => Promise<CommandResult<O>>) {
  return () => {
    const client = useQueryClient();
    return useMutation({
      mutationFn: async (input: I) => unwrapResult(await run(input)),
      onSettled: () => client.invalidateQueries({ queryKey: keys.scheduledPosts }),
    });
  };
}

export const useSchedulePost = scheduledMutation((i: { jobId: string; targetId: string; runAt: number }) =>
  commandBindings.schedulePost(i.jobId, i.targetId, i.runAt),
);
export const useReschedulePost = scheduledMutation((i: { id: string; runAt: number }) =>
  commandBindings.reschedulePost(i.id, i.runAt),
);
export const useCancelScheduledPost = scheduledMutation((id: string) => commandBindings.cancelScheduledPost(id));
export const useSendScheduledPostNow = scheduledMutation((i: { id: string; confirm: boolean }) =>
  commandBindings.sendScheduledPostNow(i.id, i.confirm),
);
export const useDeleteScheduledPost = scheduledMutation((id: string) => commandBindings.deleteScheduledPost(id));

// --- job events -----------------------------------------------------------------

// Changes the given fields of a job the cache holds; never creates one.
export function patchJob(client: QueryClient, id: string, fields: Partial<Job>) {
  client.setQueryData<Job>(keys.job(id), (job) => (job === undefined ? undefined : { ...job, ...fields }));
  client.setQueryData<Job[]>(keys.jobs, (list) => list?.map((j) => (j.id === id ? { ...j, ...fields } : j)));
}

// The stored title and length of a job into the cache; progress stays as the events left it.
async function refreshJob(client: QueryClient, id: string) {
  try {
    const fresh = await commandBindings.getJob(id);
    if (fresh.status === 'ok' && fresh.data.title) {
      patchJob(client, id, { title: fresh.data.title, duration_ms: fresh.data.duration_ms });
    }
  } catch {
    // The next event tries again.
  }
}

export async function wireJobEvents(client: QueryClient): Promise<UnlistenFn> {
  const offs = await Promise.all([
    eventBindings.jobProgress.listen(({ payload }) =>
      patchJob(client, payload.job_id, { progress: payload.progress, stage: payload.stage }),
    ),
    eventBindings.jobStageChanged.listen(({ payload }) => {
      patchJob(client, payload.job_id, {
        stage: payload.stage,
        skipped_stages: payload.skipped_stages ?? [],
        fell_short_stages: payload.fell_short_stages ?? [],
      });
      // The title is stored once the video has been read: read the job again until it has one.
      const job = client.getQueryData<Job>(keys.job(payload.job_id));
      const listed = client.getQueryData<Job[]>(keys.jobs)?.find((j) => j.id === payload.job_id);
      if (!(job ?? listed)?.title) void refreshJob(client, payload.job_id);
    }),
    eventBindings.jobStatusChanged.listen(({ payload }) => {
      statusEvents.set(payload.job_id, statusEventsSeen(payload.job_id) + 1);
      patchJob(client, payload.job_id, {
        status: payload.status,
        error: payload.error,
        stop_request: payload.stop_request ?? null,
      });
      void client.invalidateQueries({ queryKey: keys.jobs, exact: true });
      void client.invalidateQueries({ queryKey: keys.job(payload.job_id), exact: true });
    }),
    eventBindings.articleSectionWritten.listen(({ payload }) => {
      void client.invalidateQueries({ queryKey: keys.articleForJob(payload.job_id) });
    }),
  ]);
  return () => offs.forEach((off) => off());
}
