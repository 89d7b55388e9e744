// What the page's browser tests share: the Chromium they drive and the end of the service they
// started.
import { chromium } from 'playwright-core';

export const CHROMIUM = process.env.OMBREL_CHROMIUM || '/usr/bin/chromium';

// Headless Chromium (Debian's); as root it runs without its sandbox, which needs user namespaces.
export function launchChromium(args = []) {
  return chromium.launch({
    executablePath: CHROMIUM,
    args: [...args, ...(process.getuid && process.getuid() === 0 ? ['--no-sandbox'] : [])],
  });
}

// Stops a child process that is still running and waits until it has gone.
export async function stopChild(child) {
  if (!child || child.exitCode !== null || child.signalCode !== null) return;
  child.kill('SIGTERM');
  await new Promise((resolve) => child.once('exit', resolve));
}
