/// <reference types="svelte" />
/// <reference types="vite/client" />

declare const __ORU_VERSION__: string;
// The service's base address and its public web site (settings of the build).
declare const __ORU_SERVER__: string;
declare const __ORU_WEB__: string;
// The public source repository of the maker's music bot (a setting of the build).
declare const __ORU_MORIBEL__: string;


declare module 'virtual:oru-credits' {
  const credits: unknown;
  export default credits;
}
