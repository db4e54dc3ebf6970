// Renders that await something (the locale table) may finish out of order; each takes
// a generation number when it starts, and only the newest may write the page.

export class RenderCycle {
  private latest = 0;

  /** Starts a render and returns its generation. */
  begin(): number {
    return ++this.latest;
  }

  /** Whether no render started after the one of `generation`. */
  isCurrent(generation: number): boolean {
    return generation === this.latest;
  }
}
