<?xml version="1.0" encoding="UTF-8"?>
<!--
  Input of the lite repository's inventory-extension script. Applied to the caller's
  SRExtendSoftwareInventory document, it writes the intermediate stylesheet that, applied to
  the catalog "dtxsrcatalog.xml", gives the extended inventory: the caller's softwareInventory
  with the catalog's versions of each installed item (matched by the package name), the bundle
  the caller named, every catalog bundle by category and the catalog's time stamp.
  Parameter: inventory, the address of the caller's document, which the intermediate stylesheet
  reads with document(); caller values are never written into its code.
-->
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform"
    xmlns:out="urn:ktagent:intermediate-xslt">
  <xsl:namespace-alias stylesheet-prefix="out" result-prefix="xsl"/>
  <xsl:output method="xml" encoding="UTF-8" indent="no"/>
  <xsl:param name="inventory"/>

  <xsl:template match="/">
    <xsl:if test="not(//softwareInventory)">
      <xsl:message terminate="yes">The document holds no softwareInventory.</xsl:message>
    </xsl:if>
    <out:stylesheet version="1.0">
      <out:output method="xml" encoding="UTF-8" indent="no"/>
      <out:variable name="catalog" select="/dtxsrcatalog"/>
      <out:variable name="address"><xsl:value-of select="$inventory"/></out:variable>
      <out:variable name="caller"
          select="(document(string($address))//softwareInventory)[1]"/>

      <out:template match="/">
        <softwareInventory>
          <out:copy-of select="$caller/@*"/>
          <out:copy-of
              select="$caller/*[not(self::installedSoftware or self::bundle or
                      self::allSoftware or self::ktrm_catalog_timestamp or self::busy)]"/>
          <installedSoftware>
            <swItemList>
              <out:for-each select="$caller/installedSoftware/swItemList/swItem">
                <out:variable name="item" select="."/>
                <out:variable name="offers" select="$catalog/dtx_package[@name = $item/key]"/>
                <swItem>
                  <out:copy-of select="@*"/>
                  <out:copy-of select="*[not(self::availableVersions)]"/>
                  <out:if test="$offers">
                    <availableVersions>
                      <out:for-each select="$offers">
                        <out:variable name="key" select="@key"/>
                        <availableVersion value="{{@version}}">
                          <out:attribute name="category">
                            <out:choose>
                              <out:when test="$catalog/dtx_bundle/package[@fileName = $key]"
                                  >bundle</out:when>
                              <out:otherwise>component</out:otherwise>
                            </out:choose>
                          </out:attribute>
                          <package><out:value-of select="@key"/></package>
                          <status>
                            <out:attribute name="value">
                              <out:choose>
                                <out:when test="@version = $item/installedVer">0</out:when>
                                <out:otherwise>1</out:otherwise>
                              </out:choose>
                            </out:attribute>
                          </status>
                        </availableVersion>
                      </out:for-each>
                    </availableVersions>
                  </out:if>
                </swItem>
              </out:for-each>
            </swItemList>
            <status>
              <out:attribute name="value">
                <out:choose>
                  <out:when test="$caller/installedSoftware/swItemList/swItem
                      [key = $catalog/dtx_package/@name and
                       not(installedVer = $catalog/dtx_package[@name = current()/key]/@version)]"
                      >1</out:when>
                  <out:otherwise>0</out:otherwise>
                </out:choose>
              </out:attribute>
            </status>
          </installedSoftware>
          <out:for-each select="$catalog/dtx_bundle[@key = $caller/bundle/@fileName][1]">
            <bundle fileName="{{@key}}">
              <name><name_xlate lang="en"><out:value-of select="@name"/></name_xlate></name>
              <version value="{{@version}}"/>
              <packageList>
                <out:for-each select="package">
                  <package fileName="{{@fileName}}"/>
                </out:for-each>
              </packageList>
            </bundle>
          </out:for-each>
          <allSoftware>
            <out:for-each select="$catalog/dtx_bundle">
              <swCategory name="{{@category}}">
                <bundleList>
                  <bundle fileName="{{@key}}">
                    <packageList>
                      <out:for-each select="package">
                        <package fileName="{{@fileName}}"/>
                      </out:for-each>
                    </packageList>
                  </bundle>
                </bundleList>
              </swCategory>
            </out:for-each>
          </allSoftware>
          <ktrm_catalog_timestamp><out:value-of select="$catalog/@stamp"/></ktrm_catalog_timestamp>
        </softwareInventory>
      </out:template>
    </out:stylesheet>
  </xsl:template>
</xsl:stylesheet>
