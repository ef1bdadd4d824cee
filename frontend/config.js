// Build-time settings, filled in when the page is staged.
export const GUIDE_URL = '@VESK_GUIDE_URL@';
export const DOWNLOAD_HOST = '@VESK_DOWNLOAD_HOST@';
