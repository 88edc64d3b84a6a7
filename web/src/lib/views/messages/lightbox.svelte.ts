// What is shown over the window: a picture, or a GIF (message tiles pause
// while one is open).
/* eslint-disable @typescript-eslint/no-explicit-any */
class ViewerStore {
  current = $state.raw<any | null>(null);
  open(item: any) {
    this.current = item;
  }
  close() {
    this.current = null;
  }
}

export const lightbox = new ViewerStore();
export const gifLightbox = new ViewerStore();
