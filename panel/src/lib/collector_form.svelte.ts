import type { CollectorConfig, CollectorSource } from './types';

let lastSourceId = 0;

/** One source as edited. Its id outlives moves within the list, so what
 *  belongs to the source (its token shown in the clear) stays with it. */
export class SourceDraft {
  readonly id = ++lastSourceId;
  fields = $state() as CollectorSource;
  revealed = $state(false);

  constructor(fields: CollectorSource) {
    this.fields = fields;
  }
}

/** The collector's file as edited: its sources as drafts, every other key
 *  kept as read and written back in its place. */
export class CollectorForm {
  file = $state() as CollectorConfig;
  sources = $state<SourceDraft[]>([]);

  constructor(config: CollectorConfig) {
    this.file = { ...config, sources: [] };
    this.sources = config.sources.map((source) => new SourceDraft(source));
  }

  add(source: CollectorSource): void {
    this.sources.push(new SourceDraft(source));
  }

  remove(id: number): void {
    this.sources = this.sources.filter((draft) => draft.id !== id);
  }

  /** The plain record to send to the host. */
  config(): CollectorConfig {
    return { ...$state.snapshot(this.file), sources: this.sources.map((draft) => $state.snapshot(draft.fields)) };
  }
}
