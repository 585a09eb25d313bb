// Refreshing figures by themselves: a task runs now and then again intervalMs after each run ends, never two at once, and not while the tab is hidden (it runs at once when the tab shows again).

// poll(signal, intervalMs, task) -> {now()}. The task must handle its own
// errors; the signal's abort ends the polling for good.
export function poll(signal, intervalMs, task) {
  let timer = null;
  let running = false;
  let again = false;

  async function run() {
    clearTimeout(timer);
    timer = null;
    if (signal.aborted) return;
    if (running) { again = true; return; }
    if (document.hidden) return;
    running = true;
    try {
      await task();
    } finally {
      running = false;
    }
    if (signal.aborted) return;
    if (again) { again = false; run(); return; }
    if (!document.hidden) timer = setTimeout(run, intervalMs);
  }

  function onVisibility() {
    if (!document.hidden && !running && timer === null) run();
    if (document.hidden) { clearTimeout(timer); timer = null; }
  }

  document.addEventListener('visibilitychange', onVisibility);
  signal.addEventListener('abort', () => {
    clearTimeout(timer);
    document.removeEventListener('visibilitychange', onVisibility);
  }, { once: true });
  run();
  return { now: run };
}
