// The records that cross the bridge, with the native side's snake_case field names.

export interface AppInfo {
  name: string;
  version: string;
  os: string;
  arch: string;
}

export type Stage =
  | 'probe'
  | 'download'
  | 'subtitles'
  | 'audio'
  | 'transcribe'
  | 'scenes'
  | 'frames'
  | 'frame_understanding'
  | 'topics'
  | 'outline'
  | 'frame_matching'
  | 'write'
  | 'illustrate'
  | 'assemble';
export type JobStatus = 'queued' | 'running' | 'paused' | 'failed' | 'done' | 'cancelled';
export type SourceKind = 'youtube' | 'vimeo' | 'loom' | 'file' | 'direct';
export type AiMode = 'local' | 'hybrid' | 'cloud';
export type ArticleFormat = 'long_form' | 'summary' | 'bullets';
export type ArticleStyle = 'tutorial' | 'summary' | 'opinion' | 'listicle';
export type FrameDensity = 'low' | 'medium' | 'high';
export type Depth = 'thorough' | 'fast';
export type ContentType = 'seo' | 'review' | 'how_to' | 'listicle' | 'course' | 'podcast' | 'interview' | 'news';
export type HideFaces = 'off' | 'blur' | 'logo';

export interface JobOptions {
  ai_mode: AiMode;
  format: ArticleFormat;
  style: ArticleStyle;
  density: FrameDensity;
  language: string | null;
  output_language: string | null;
  model: string | null;
  target_words: number | null;
  extra_instructions: string | null;
  focus_keyword: string | null;
  keyword_language: string | null;
  skip_review?: boolean;
  content_type: ContentType;
  depth: Depth;
  first_person: boolean;
  hide_faces: HideFaces;
  own_video: boolean | null;
  ai_images: boolean;
  screenshot_prompt: string | null;
  brand_voice_id: string | null;
  brand_voice?: string | null;
  brand_voice_avoid?: string[];
}

export interface Job {
  id: string;
  source_url: string | null;
  source_kind: SourceKind | null;
  title: string | null;
  duration_ms: number | null;
  options: JobOptions;
  status: JobStatus;
  stage: Stage | null;
  progress: number;
  error: string | null;
  routing: Record<string, string>;
  prompt_version: string | null;
  created_at: number;
  updated_at: number;
  // A pause or cancel asked of the running job, until the job stops.
  stop_request: StopRequest | null;
  // The stages that ran and had nothing to do for this job.
  skipped_stages: Stage[];
  // The stages that ran and could not do what they were for (every picture
  // request failed); the job went on without it.
  fell_short_stages: Stage[];
}
export type StopRequest = 'pause' | 'cancel';

export interface NewJob {
  source: string;
  options: JobOptions;
}

export type Sidecar = 'yt_dlp' | 'ffmpeg' | 'ffprobe' | 'whisper_server' | 'llama_server';
export type SidecarHealth =
  | { state: 'ok'; version: string }
  | { state: 'missing' }
  | { state: 'blocked'; reason: string }
  | { state: 'broken'; reason: string };
export interface SidecarStatus {
  sidecar: Sidecar;
  path: string | null;
  health: SidecarHealth;
}
export interface DiskInfo {
  path: string;
  free_bytes: number;
  total_bytes: number;
}
export interface EnvironmentReport {
  os: string;
  arch: string;
  data_dir: string;
  disk: DiskInfo | null;
  sidecars: SidecarStatus[];
  pipeline_ready: boolean;
  problems: string[];
}

export type ModelRole = 'speech' | 'writing' | 'vision';
export type InstallStatus = 'not_installed' | 'downloading' | 'installed' | 'paused';
export interface Hardware {
  ram_gb: number;
  free_disk_gb: number;
  os: string;
  arch: string;
}
export interface ModelView {
  id: string;
  name: string;
  role: ModelRole;
  description: string;
  quality: number;
  min_ram_gb: number;
  size_bytes: number;
  fits: boolean;
  recommended: boolean;
  status: InstallStatus;
  downloaded_bytes: number;
  error: string | null;
  in_use: boolean;
}
export interface LocalModels {
  hardware: Hardware;
  // Whether a job finds a model of each role, catalog or not, as the job checks do.
  usable?: { speech: boolean; writing: boolean; vision: boolean };
  models: ModelView[];
}

export type SearchPlatform = 'youtube' | 'vimeo' | 'dailymotion' | 'x' | 'tiktok' | 'facebook' | 'google';
export type OwnVideoSite = 'youtube' | 'vimeo' | 'loom';

export interface UrlProbe {
  title: string;
  duration_ms: number;
  uploader: string | null;
  platform: SourceKind;
  has_human_subtitles: boolean;
}

export type ProviderKind = 'open_ai' | 'anthropic' | 'gemini' | 'open_ai_compatible';
export interface ProviderConfig {
  id: string;
  kind: ProviderKind;
  name: string;
  base_url: string | null;
  model: string | null;
  vision: boolean;
  requires_key: boolean;
}
export interface ProviderView {
  config: ProviderConfig;
  has_key: boolean;
  key_hint: string | null;
}
export interface AiSettingsView {
  providers: ProviderView[];
  default_cloud_provider: string | null;
  // What a save did beyond what was asked (a saved key removed with its old address).
  notice?: string;
  // Why no saved key is shown: the key store cannot be read.
  keys_notice?: string;
}
export interface ConnectionTest {
  ok: boolean;
  message: string;
  models: string[];
}

export interface BrandVoice {
  id: string;
  name: string;
  about: string;
  tone: string[];
  perspective: string;
  use_words: string;
  avoid_words: string;
  sample: string;
}
export interface BrandVoices {
  voices: BrandVoice[];
  default_id: string | null;
}

export interface ArticleRecord {
  id: string;
  job_id: string;
  title: string;
  language: string;
  doc_json: string;
  word_count: number;
  prompt_version: string | null;
  created_at: number;
  updated_at: number;
}
export interface ArticleSummary {
  id: string;
  job_id: string;
  title: string;
  word_count: number;
  updated_at: number;
}
export interface Seo {
  meta_title: string;
  meta_description: string;
  slug: string;
  keywords: string[];
}

// A section's notes for the person who edits the article.
export interface SectionWarnings {
  // The section's id, which its heading in the editor document carries.
  id?: string;
  heading: string;
  warnings: string[];
}

export type SocialPlatform = 'linkedin' | 'facebook' | 'instagram' | 'x_post' | 'x_thread';

// A WordPress site or a custom website the article can be published to.
export interface ExportTarget {
  id: string;
  kind: 'wordpress' | 'website';
  name: string;
  base_url: string;
  username: string;
  config_json: string | null;
}
// One article field and the name the website calls it ("data.title" nests).
export interface FieldMap {
  from: string;
  to: string;
}
export type WebsiteMethod = 'POST' | 'PUT';
export type WebsiteAuth = 'none' | 'bearer' | 'header' | 'basic';
export type WebsiteImages = 'none' | 'json' | 'multipart';
export interface WebsiteConfig {
  url: string;
  method: WebsiteMethod;
  auth: WebsiteAuth;
  auth_header: string;
  images: WebsiteImages;
  fields: FieldMap[];
}
export interface SendResult {
  ok: boolean;
  status_code: number;
  message: string;
  link: string | null;
  images_sent: number;
}
export interface PublishResult {
  id: number;
  link: string;
  edit_link: string;
  status: string;
  images_uploaded: number;
  // The post an earlier try left on the site, not one made by this press.
  found: boolean;
}
// "sending" while the sender holds the post.
export type ScheduledStatus = 'pending' | 'scheduled' | 'sending' | 'sent' | 'failed' | 'unconfirmed' | 'cancelled';
export interface ScheduledPost {
  id: string;
  job_id: string;
  target_id: string;
  target_name: string;
  target_kind: 'wordpress' | 'website';
  title: string;
  run_at: number;
  mode: 'wordpress' | 'local';
  status: ScheduledStatus;
  remote_id: number | null;
  link: string | null;
  message: string | null;
  created_at: number;
  updated_at: number;
}

// The six job events.
export interface JobProgress {
  job_id: string;
  stage: Stage;
  progress: number;
  message: string | null;
}
export interface JobStageChanged {
  job_id: string;
  stage: Stage | null;
  skipped_stages: Stage[];
  fell_short_stages: Stage[];
}
export interface JobStatusChanged {
  job_id: string;
  status: JobStatus;
  error: string | null;
  stop_request: StopRequest | null;
}
export interface TranscriptSegment {
  job_id: string;
  start_ms: number;
  end_ms: number;
  text: string;
}
export interface FrameDescribed {
  job_id: string;
  frame_id: string;
  caption: string;
  frame_type: string;
  usefulness: number;
}
export interface ArticleSectionWritten {
  job_id: string;
  index: number;
  total: number;
  heading: string;
}

// Markdown files saved: the folder they are in, and what the article could not give them (null: nothing).
export interface MarkdownSaved {
  path: string;
  missing: string | null;
}

// A saved PDF: where it is, how many characters no installed font could show (drawn as "?"), and
// what it had to go without (null: nothing).
export interface PdfSaved {
  path: string;
  replaced: number;
  missing: string | null;
}
