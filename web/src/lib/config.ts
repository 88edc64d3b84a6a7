// Settings of the build: the service every request names, and its public web site.
export const SERVER_URL: string = __ORU_SERVER__;
export const WEB_SITE: string = __ORU_WEB__;
export const MORIBEL_REPOSITORY: string = __ORU_MORIBEL__;
