// Typed command bindings (generated from the command contract) and the job
// event subscriptions.
import { listen, type ClipwrenEvent, type UnlistenFn } from './ipc';
import type {
  ArticleSectionWritten,
  FrameDescribed,
  JobProgress,
  JobStageChanged,
  JobStatusChanged,
  TranscriptSegment,
} from './types';

export { callCommand, type CommandResult } from './bindings-core';
export { commandBindings, COMMAND_DESCRIPTIONS } from './generated/commands';
export type { AppInfo } from './types';

interface EventBinding<T> {
  name: string;
  listen(handler: (e: ClipwrenEvent<T>) => void): Promise<UnlistenFn>;
}

function eventBinding<T>(name: string): EventBinding<T> {
  return { name, listen: (handler) => listen<T>(name, handler) };
}

export const eventBindings = {
  jobProgress: eventBinding<JobProgress>('job-progress'),
  jobStageChanged: eventBinding<JobStageChanged>('job-stage-changed'),
  jobStatusChanged: eventBinding<JobStatusChanged>('job-status-changed'),
  transcriptSegment: eventBinding<TranscriptSegment>('transcript-segment'),
  frameDescribed: eventBinding<FrameDescribed>('frame-described'),
  articleSectionWritten: eventBinding<ArticleSectionWritten>('article-section-written'),
};
