// The picture shown over the window.
/* eslint-disable @typescript-eslint/no-explicit-any */
class LightboxStore {
  current = $state.raw<any | null>(null);
  open(attachment: any) {
    this.current = attachment;
  }
  close() {
    this.current = null;
  }
}

export const lightbox = new LightboxStore();
