// A Storage look-alike (getItem/setItem of JSON texts) over one of the program's key-value stores,
// so that what the interface remembers lives in the program's data folder rather than in the web
// view's own storage. The store saves changes by itself; failures to save are left to it.

/**
 * Opens the store `name` through `invoke` and reads it; resolves with { getItem, setItem }.
 * Values are kept as JSON values in the store and handed out as JSON texts.
 */
export async function openProgramStorage(invoke, name) {
  const rid = await invoke("plugin:store|load", { path: name });
  const entries = await invoke("plugin:store|entries", { rid });
  const cache = new Map(Array.isArray(entries) ? entries : []);
  return {
    getItem(key) {
      return cache.has(key) ? JSON.stringify(cache.get(key)) : null;
    },
    setItem(key, text) {
      const value = JSON.parse(text);
      cache.set(key, value);
      invoke("plugin:store|set", { rid, key, value }).catch(() => {});
    },
  };
}

/** Settles with `promise`'s value, or with `fallback` once `ms` have passed. */
export function within(promise, ms, fallback) {
  return new Promise((resolve) => {
    const timer = setTimeout(() => resolve(fallback), ms);
    promise.then(
      (value) => { clearTimeout(timer); resolve(value); },
      () => { clearTimeout(timer); resolve(fallback); });
  });
}
