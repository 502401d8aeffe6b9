// Configuration of the hosted OHIF viewer. The server answers this file through
// /file/parse/, which puts the address the browser used in place of the marker,
// so the DICOMweb root below is the server's own.
window.config = {
  routerBasename: '/pacs/viewer',
  showStudyList: true,
  extensions: [],
  modes: [],
  investigationalUseDialog: { option: 'never' },
  showWarningMessageForCrossOrigin: false,
  showCPUFallbackMessage: false,
  showLoadingIndicator: true,
  defaultDataSourceName: 'dicomweb',
  dataSources: [
    {
      namespace: '@ohif/extension-default.dataSourcesModule.dicomweb',
      sourceName: 'dicomweb',
      configuration: {
        friendlyName: 'PACS',
        name: 'PACS',
        wadoUriRoot: '/*ServerAddress*//rest/json/pacs/rs',
        qidoRoot: '/*ServerAddress*//rest/json/pacs/rs',
        wadoRoot: '/*ServerAddress*//rest/json/pacs/rs',
        qidoSupportsIncludeField: false,
        supportsReject: false,
        imageRendering: 'wadors',
        thumbnailRendering: 'wadors',
        enableStudyLazyLoad: true,
        supportsFuzzyMatching: false,
        supportsWildcard: true,
        dicomUploadEnabled: false,
        omitQuotationForMultipartRequest: true,
      },
    },
  ],
};
