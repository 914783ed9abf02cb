<?xml version="1.0" encoding="UTF-8"?>
<!--
  The lite repository's catalog as a tree for programs: categories with their packages, then the
  bundles. Input: the catalog "dtxsrcatalog.xml".
-->
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">
  <xsl:output method="xml" encoding="UTF-8" indent="no"/>
  <xsl:key name="by-category" match="dtx_package" use="@category"/>

  <xsl:template match="/">
    <dtxsrcatalog status="ready" stamp="{dtxsrcatalog/@stamp}"
        count="{count(dtxsrcatalog/dtx_package)}">
      <xsl:for-each select="dtxsrcatalog/dtx_package
          [generate-id() = generate-id(key('by-category', @category)[1])]">
        <xsl:sort select="@category"/>
        <category name="{@category}">
          <xsl:for-each select="key('by-category', @category)">
            <xsl:sort select="@name"/>
            <package key="{@key}" name="{@name}" version="{@version}" type="{@type}"
                size="{@size}" manifest="{@manifest}"/>
          </xsl:for-each>
        </category>
      </xsl:for-each>
      <xsl:for-each select="dtxsrcatalog/dtx_bundle">
        <xsl:sort select="@name"/>
        <bundle key="{@key}" name="{@name}" version="{@version}" category="{@category}">
          <xsl:for-each select="package">
            <package key="{@fileName}"/>
          </xsl:for-each>
        </bundle>
      </xsl:for-each>
    </dtxsrcatalog>
  </xsl:template>
</xsl:stylesheet>
