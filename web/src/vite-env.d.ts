/// <reference types="svelte" />
/// <reference types="vite/client" />

declare const __ORU_VERSION__: string;
