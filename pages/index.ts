// Development health probe: lets a locally served front check that it runs inside the shell.
import { invoke } from '@vessa/api/core';

export function vessaHealth(): Promise<string> {
  return invoke<string>('health');
}
