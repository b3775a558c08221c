// Loads the addon named by QUENZAR_ADDON (ctest passes the built file), else the default build path.
import { createRequire } from 'node:module';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
export const addonPath = path.resolve(process.env.QUENZAR_ADDON ?? path.join(here, '../../build/native/quenzar_audio.node'));
export const addon = createRequire(import.meta.url)(addonPath);
